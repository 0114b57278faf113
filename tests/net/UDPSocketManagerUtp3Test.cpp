#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Sha1.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"
#include "net/UDPSocketManager.h"
#include "net/UTP3SocketWrapper.h"
#include "net/UdpSocket.h"
#include "support/HexBytes.h"
#include "support/LoopbackUdpManager.h"
#include "support/QuotaTicker.h"
#include "support/TcpTestChain.h"
#include "support/WaitFor.h"
#include "util/ByteVector.h"
#include "util/TimeBase.h"

namespace {

// Test tops over the uTP3 pipes of two managers: the connector's outgoing
// one and the one the listener accepts (the tunnel layer's handler hands it
// over on the listener's network thread).
class Utp3ManagersTest : public ::testing::Test {
 protected:
  Utp3ManagersTest() {
    TunnelCheckConnection::SetIncomingHandlerForTests(
        [this](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
          auto* top = new TcpTestTop(pipe->GetPool(), config_);
          top->BindWithNextNT(pipe);
          top->StackInitialized();
          acceptedPipe_ = dynamic_cast<UTP3SocketWrapper*>(pipe);
          accepted_.store(top);
        });
  }
  ~Utp3ManagersTest() override {
    TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
    for (TcpTestTop* top : {outgoing_, accepted_.load()})
      if (top != nullptr) top->DeletePipePtr();
  }

  TcpTestTop* Connect() {
    DataPipe* pipe = connector_.Get().CreateSocketPipe(TRANSPORT::uTP3, listener_.Address(),
                                                       NetQuota::NoLinks(), true);
    outgoing_ = new TcpTestTop(&connector_.Get(), config_);
    outgoing_->BindWithNext(pipe);
    outgoing_->StackInitialized();
    return outgoing_;
  }

  // Accepted pipes take the global buckets' grants.
  QuotaTicker quota_;
  TcpTestConfig config_;
  LoopbackUdpManager listener_;
  LoopbackUdpManager connector_;
  TcpTestTop* outgoing_ = nullptr;
  std::atomic<TcpTestTop*> accepted_{nullptr};
  UTP3SocketWrapper* acceptedPipe_ = nullptr;  // set before accepted_
};

// Sends length random bytes through top in spans of random sizes, with at
// most 4 MiB on their way; the digest of what was sent.
std::string Utp3ManagersSend(TcpTestTop* top, const TcpTestTop* receiver, uint64_t length,
                             uint64_t seed) {
  constexpr uint64_t kInFlight = 4ull << 20;
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<size_t> size(1, 65536);
  Sha1 sent;
  uint64_t total = 0;
  while (total < length) {
    const size_t part = std::min<uint64_t>(size(random), length - total);
    if (!WaitFor([&] { return total - receiver->ReceivedBytes() < kInFlight; })) return {};
    PacketSpan span = top->AllocSendSpan(part, 0);
    if (span.data == nullptr) return {};
    for (size_t i = 0; i < part; i += 8) {
      const uint64_t word = random();
      std::memcpy(span.data + i, &word, std::min<size_t>(8, part - i));
    }
    sent.Update(span.data, part);
    top->SendMT(std::move(span));
    total += part;
  }
  return TcpTestHexDigest(sent);
}

TEST_F(Utp3ManagersTest, AConnectionBetweenTwoManagersCarriesDataBothWaysAtOnce) {
  TcpTestTop* outgoing = Connect();
  ASSERT_TRUE(WaitFor([&] { return accepted_.load() != nullptr; }, std::chrono::seconds(10)));
  TcpTestTop* incoming = accepted_.load();
  ASSERT_TRUE(
      WaitFor([&] { return outgoing->Reached(DataPipe::kConnected); }, std::chrono::seconds(10)))
      << outgoing->ErrorText();
  ASSERT_TRUE(
      WaitFor([&] { return incoming->Reached(DataPipe::kConnected); }, std::chrono::seconds(10)))
      << incoming->ErrorText();

  constexpr uint64_t kEachWay = 16ull << 20;
  std::string back;
  std::thread answer([&] { back = Utp3ManagersSend(incoming, outgoing, kEachWay, 2); });
  const std::string there = Utp3ManagersSend(outgoing, incoming, kEachWay, 1);
  answer.join();
  ASSERT_TRUE(WaitFor([&] {
    return incoming->ReceivedBytes() >= kEachWay && outgoing->ReceivedBytes() >= kEachWay;
  })) << incoming->ReceivedBytes()
      << " " << outgoing->ReceivedBytes() << " " << outgoing->ErrorText() << incoming->ErrorText();
  EXPECT_EQ(incoming->ReceivedBytes(), kEachWay);
  EXPECT_EQ(outgoing->ReceivedBytes(), kEachWay);
  EXPECT_EQ(incoming->TakeDigest(), there);
  EXPECT_EQ(outgoing->TakeDigest(), back);
  EXPECT_EQ(outgoing->ErrorText(), "");
  EXPECT_EQ(incoming->ErrorText(), "");
}

// A peer's SYN (id 0x1234, sequence 7, packet size 1400) gets the 16-byte
// SYN-ACK: its id, the negotiated size 1392, no port list, the speed-limit
// value 866; the peer's third packet then connects the accepted pipe. An
// acknowledgement of the SYN may come beside it.
TEST_F(Utp3ManagersTest, APeersSynGetsTheSynAckAndTheThirdPacketConnects) {
  UdpSocket peer;
  ASSERT_TRUE(peer.Create(SockAddr(0x7F000001u, 0)));
  ASSERT_EQ(peer.Bind(SockAddr(0x7F000001u, 0)), 0);
  const ByteVector syn = HexBytes("c3003412070000007805000000000000");
  ASSERT_EQ(peer.SendTo(listener_.Address(), syn.data(), syn.size(), 0), 16);

  ByteVector synAck;
  const int64_t deadline = GetMonotonicNanoseconds() + 10000000000LL;
  while (synAck.empty() && GetMonotonicNanoseconds() < deadline) {
    pollfd entry{peer.GetDescriptor(), POLLIN, 0};
    if (poll(&entry, 1, 100) <= 0) continue;
    uint8_t buffer[2048];
    SockAddr from, to;
    const ssize_t got = peer.RecvFromAddr(from, to, buffer, sizeof(buffer));
    if (got <= 0 || buffer[0] == 0xC2) continue;
    synAck.assign(buffer, buffer + got);
  }
  ASSERT_EQ(synAck.size(), 16u);
  // Bytes 4-7 are the listener's own first sequence number.
  ByteVector expected = HexBytes("c400341200000000700500006203000000");
  expected.resize(16);
  std::copy(synAck.begin() + 4, synAck.begin() + 8, expected.begin() + 4);
  EXPECT_EQ(synAck, expected);

  ASSERT_TRUE(WaitFor([&] { return accepted_.load() != nullptr; }, std::chrono::seconds(10)));
  auto socketConnected = [this] {
    bool connected = false;
    listener_.Run([&] {
      ASSERT_NE(acceptedPipe_, nullptr);
      connected =
          acceptedPipe_->GetSocket() != nullptr && acceptedPipe_->GetSocket()->IsConnected();
    });
    return connected;
  };
  EXPECT_FALSE(socketConnected());
  const ByteVector third = HexBytes("c4003412080000007005000000000000");
  ASSERT_EQ(peer.SendTo(listener_.Address(), third.data(), third.size(), 0), 16);
  EXPECT_TRUE(WaitFor(socketConnected, std::chrono::seconds(10)));
  // The peer's reset ends the connection, with the reason.
  const ByteVector reset = HexBytes("c1003412000000000000000000000000");
  ASSERT_EQ(peer.SendTo(listener_.Address(), reset.data(), reset.size(), 0), 16);
  EXPECT_TRUE(WaitFor([&] { return accepted_.load()->Reached(DataPipe::kError); },
                      std::chrono::seconds(10)));
  EXPECT_NE(accepted_.load()->ErrorText().find("connection reset by peer"), std::string::npos)
      << accepted_.load()->ErrorText();
}

}  // namespace
