/*
 * Checks which LAN ping packets leave the queue when folders with different discovery modes, own
 * ids and ports are added. A test adds entries through the LanPingQueue singleton, calls Flush,
 * and takes the packets that LANDiscovery recorded in place of inspecting the network. The fixture
 * turns recording on and builds folder settings over shared defaults. Queue and recorder are
 * process-wide, so a test has to leave both empty for the next one. Packet bodies are read back
 * either with the project's own bencode reader or with Python.
 */
#include "net/LanPingQueue.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "net/LANDiscovery.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/SyncPacket.h"
#include "net/UDPSocketManager.h"
#include "net/UdpSocket.h"
#include "support/PythonBencode.h"
#include "util/BencEntity.h"
#include "util/BencodedList.h"

namespace {

PeerID LanPingTestPeer(uint8_t last) {
  // Only the first and last bytes are non-zero, so peer 5 reads as 20, eighteen zero bytes, 05,
  // which is the hexadecimal text expected from Python below.
  uint8_t bytes[PeerID::kSize] = {0x20};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

ByteVector LanPingTestShare(uint8_t n) {
  uint8_t bytes[32];
  // Filling 31 bytes with the character '0' keeps a share printable: n = 0x41 gives thirty-one
  // zeros followed by 'A'. Shares differ in the last byte alone.
  std::fill(bytes, bytes + 31, uint8_t{0x30});
  bytes[31] = n;
  return ByteVector(bytes, sizeof bytes);
}

// The shares listed by one recorded packet, parsed by our reader.
std::set<ByteVector> LanPingTestShares(const LANDiscovery::SentPacket& sent) {
  BencEntity body;
  EXPECT_TRUE(SyncPacket::ParseBody(sent.bytes.data(), sent.bytes.size(), body));
  std::set<ByteVector> shares;
  const BencodedList* list = &body.AsDict().Find("shares")->AsList();
  for (size_t i = 0; i < list->GetCount(); ++i) {
    const std::string& text = list->GetStringRef(i);
    // The set merges duplicates, so its size counts distinct shares, not list entries.
    shares.insert(ByteVector(text.data(), text.size()));
  }
  return shares;
}

class LanPingQueueTest : public ::testing::Test {
 protected:
  // The defaults must be registered before a folder is built on them, and recording must be on
  // before the first flush, or TakeSent would have nothing to show. The fixed seed makes draws
  // from std::rand repeat from run to run.
  LanPingQueueTest() {
    TransferSettings::RegisterDefaults(*defaults_);
    LANDiscovery::Get().SetRecording(true);
    std::srand(7);
  }
  // Flush(false) empties the queue without sending, so entries left by a test that stopped early
  // do not turn up in the next test's pings.
  ~LanPingQueueTest() override {
    LanPingQueue::Instance().Flush(false);
    LANDiscovery::Get().SetRecording(false);
  }

  // Gives the folder its own value for the LAN discovery mode, while its other settings still come
  // from defaults_. The EXPECT on the slot does not end the function, hence the separate null
  // check before Set.
  std::shared_ptr<TransferSettings> FolderWithMode(int mode) {
    auto folder = std::make_shared<TransferSettings>(defaults_);
    BencEntity value;
    value.SetInt(mode);
    TransferSettings::BaseVal* slot =
        folder->ReserveSlot(TransferSettings::kFolderDefaultsLanDiscoveryMode);
    EXPECT_NE(slot, nullptr);
    if (slot != nullptr) {
      EXPECT_TRUE(slot->Set(&value, nullptr));
    }
    return folder;
  }

  std::shared_ptr<TransferSettings> defaults_ = std::make_shared<TransferSettings>(nullptr);
};

}  // namespace

// The ping as python3 reads it, sent by multicast for mode 1, by broadcast
// for mode 2, both for mode 3, and not at all for mode 0.
TEST_F(LanPingQueueTest, TheModeBitsChooseTheCopiesOfThePing) {
  const std::string expected =
      "{'m': 'ping', 'peer': x'2000000000000000000000000000000000000005', 'port': -1, "
      "'shares': ['" +
      std::string(31, '0') + "A']}\n";
  struct Case {
    int mode;
    std::vector<bool> copies;  // multicast flags of the recorded packets, in order
  };
  // Bit 1 stands for multicast and bit 2 for broadcast; mode 3 sets both and the multicast copy is
  // recorded first. The order inside copies therefore matters.
  const Case cases[] = {{1, {true}}, {2, {false}}, {3, {true, false}}, {0, {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    LanPingQueue::Instance().Add(LanPingTestPeer(5), LanPingTestShare(0x41),
                                 FolderWithMode(c.mode));
    LanPingQueue::Instance().Flush(true);
    // This must hold for mode 0 too: an entry that sends nothing is still consumed, otherwise it
    // would join the next ping.
    EXPECT_TRUE(LanPingQueue::Instance().IsEmpty());
    const auto sent = LANDiscovery::Get().TakeSent();
    // An ASSERT, because the loop below indexes c.copies by the position in sent.
    ASSERT_EQ(sent.size(), c.copies.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].multicast, c.copies[i]);
      ASSERT_EQ(SyncPacket::GetKind(sent[i].bytes.data(), sent[i].bytes.size()), 2);
      EXPECT_EQ(PythonDecodeBencode(sent[i].bytes.data() + SyncPacket::kHeaderLength,
                                    sent[i].bytes.size() - SyncPacket::kHeaderLength),
                expected);
    }
  }
}

// 50 shares of one own id: each second's ping carries 39 of them, drawn anew
// every second.
TEST_F(LanPingQueueTest, AtMost39SharesGoIntoOnePingDrawnAnewEachSecond) {
  std::set<ByteVector> seen;
  std::vector<std::set<ByteVector>> seconds;
  // A flush empties the queue, so the 50 shares are added again for each simulated second. No
  // clock is involved; one Flush(true) stands for one second.
  for (int second = 0; second < 3; ++second) {
    for (uint8_t n = 0; n < 50; ++n) {
      LanPingQueue::Instance().Add(LanPingTestPeer(5), LanPingTestShare(n), FolderWithMode(1));
    }
    LanPingQueue::Instance().Flush(true);
    const auto sent = LANDiscovery::Get().TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    seconds.push_back(LanPingTestShares(sent[0]));
    EXPECT_EQ(seconds.back().size(), 39u);
    seen.insert(seconds.back().begin(), seconds.back().end());
  }
  // Two equal draws in a row are tolerated; only three identical ones fail. The union below then
  // has to exceed 39, which needs at least one share that an earlier draw left out.
  EXPECT_FALSE(seconds[0] == seconds[1] && seconds[1] == seconds[2]);
  EXPECT_GT(seen.size(), 39u);
}

// The ping's "port" is where the IPv4 UDP manager listens, -1 before it
// has a socket.
TEST_F(LanPingQueueTest, ThePortIsThatOfTheIpv4UdpManager) {
  // Failures get values of their own: -2 when there is not exactly one parsable ping, -3 when the
  // ping has no port. Neither can be mistaken for the legitimate -1.
  auto pingPort = [this] {
    LanPingQueue::Instance().Add(LanPingTestPeer(5), LanPingTestShare(1), FolderWithMode(1));
    LanPingQueue::Instance().Flush(true);
    const auto sent = LANDiscovery::Get().TakeSent();
    BencEntity body;
    if (sent.size() != 1 ||
        !SyncPacket::ParseBody(sent[0].bytes.data(), sent[0].bytes.size(), body))
      return int64_t{-2};
    return body.AsDict().GetInt64("port", -3);
  };
  EXPECT_EQ(pingPort(), -1);
  // The start blocks SIGPIPE for its caller; later tests of the program
  // expect it open.
  sigset_t signals;
  // With a null new set this only reads the current mask, which the last line of the test puts
  // back.
  pthread_sigmask(SIG_SETMASK, nullptr, &signals);
  Net::Start();
  // The network brings a discovery of its own.
  LANDiscovery::Get().SetRecording(true);
  UDPSocketManager* udp4 = Net::GetUdpManager(false);
  ASSERT_NE(udp4, nullptr);
  // The manager exists now but is not listening yet, so the port is still unknown.
  EXPECT_EQ(pingPort(), -1);
  uint16_t port = 0;
  {
    UdpSocket probe;
    ASSERT_TRUE(probe.Create(SockAddr(0x7F000001u, 0)));
    ASSERT_EQ(probe.Bind(SockAddr(0x7F000001u, 0)), 0);
    port = probe.LocalAddress().GetPort();
  }
  ASSERT_EQ(udp4->Listen(SockAddr(0x7F000001u, port)), 0);
  EXPECT_EQ(pingPort(), port);
  LANDiscovery::Destroy();
  Net::DestroyPools();
  NetQuota::Instance().Stop();
  pthread_sigmask(SIG_SETMASK, &signals, nullptr);
}

TEST_F(LanPingQueueTest, EachOwnIdGetsItsOwnPingAndADownNetworkSendsNothing) {
  // Ids 5, 6, 5 make two pings, not three: the third entry joins the first. Share 1 is queued
  // under both ids and counts in each, giving sizes 2 and 1.
  LanPingQueue::Instance().Add(LanPingTestPeer(5), LanPingTestShare(1), FolderWithMode(1));
  LanPingQueue::Instance().Add(LanPingTestPeer(6), LanPingTestShare(1), FolderWithMode(1));
  LanPingQueue::Instance().Add(LanPingTestPeer(5), LanPingTestShare(2), FolderWithMode(1));
  LanPingQueue::Instance().Flush(true);
  const auto sent = LANDiscovery::Get().TakeSent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(LanPingTestShares(sent[0]).size(), 2u);
  EXPECT_EQ(LanPingTestShares(sent[1]).size(), 1u);

  // Mode 3 would yield two packets on Flush(true), so an empty record shows that the false
  // argument alone held them back.
  LanPingQueue::Instance().Add(LanPingTestPeer(5), LanPingTestShare(1), FolderWithMode(3));
  LanPingQueue::Instance().Flush(false);
  EXPECT_TRUE(LanPingQueue::Instance().IsEmpty());
  EXPECT_TRUE(LANDiscovery::Get().TakeSent().empty());
}
