#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/TransferSettings.h"
#include "crypto/Sha1.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"
#include "net/UDPSocketManager.h"
#include "net/UTP3SocketWrapper.h"
#include "net/UdpSocket.h"
#include "net/utp3/Context.h"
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

// A raw peer on loopback that plays the connecting side of a handshake.
class Utp3RawPeer {
 public:
  Utp3RawPeer() {
    EXPECT_TRUE(socket_.Create(SockAddr(0x7F000001u, 0)));
    EXPECT_EQ(socket_.Bind(SockAddr(0x7F000001u, 0)), 0);
  }
  void Send(const SockAddr& to, const ByteVector& packet) {
    EXPECT_EQ(socket_.SendTo(to, packet.data(), static_cast<uint32_t>(packet.size()), 0),
              static_cast<ssize_t>(packet.size()));
  }
  // The first datagram of a type other than the acknowledgement 0xC2 within
  // the time given; empty when none came.
  ByteVector ReceiveNonAck(int64_t milliseconds = 10000) {
    const int64_t deadline = GetMonotonicNanoseconds() + milliseconds * 1000000;
    while (GetMonotonicNanoseconds() < deadline) {
      pollfd entry{socket_.GetDescriptor(), POLLIN, 0};
      if (poll(&entry, 1, 100) <= 0) continue;
      uint8_t buffer[2048];
      SockAddr from, to;
      const ssize_t got = socket_.RecvFromAddr(from, to, buffer, sizeof(buffer));
      if (got > 0 && buffer[0] != 0xC2) return ByteVector(buffer, static_cast<size_t>(got));
    }
    return {};
  }
  // The answer to a SYN sent once a second, as a connecting side does (the
  // manager's listening socket is published only at its first pass).
  ByteVector Handshake(const SockAddr& to, const ByteVector& syn) {
    ByteVector answer;
    for (int attempt = 0; attempt < 10 && answer.empty(); ++attempt) {
      Send(to, syn);
      answer = ReceiveNonAck(1000);
    }
    return answer;
  }

 private:
  UdpSocket socket_;
};

// The SYN-ACK expected for id 0x1234 after the 16 header bytes given in hex
// from byte 8 on, with the listener's own sequence number copied in.
ByteVector Utp3ExpectedSynAck(const ByteVector& got, const std::string& fromByte8) {
  ByteVector expected = HexBytes("c400341200000000" + fromByte8);
  if (got.size() >= 8) std::copy(got.begin() + 4, got.begin() + 8, expected.begin() + 4);
  return expected;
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

// The connecting side writes and lets its pipe go: what it wrote arrives
// whole, then its FIN ends the accepted pipe with the end of the stream, and
// its socket leaves the context once the peer answered the FIN.
TEST_F(Utp3ManagersTest, AReleasedPipeDeliversItsDataThenTheEndOfTheStream) {
  TcpTestTop* outgoing = Connect();
  ASSERT_TRUE(WaitFor([&] { return accepted_.load() != nullptr; }, std::chrono::seconds(10)));
  TcpTestTop* incoming = accepted_.load();
  ASSERT_TRUE(
      WaitFor([&] { return outgoing->Reached(DataPipe::kConnected); }, std::chrono::seconds(10)));
  constexpr uint64_t kLength = 4ull << 20;
  const std::string sent = Utp3ManagersSend(outgoing, incoming, kLength, 3);
  outgoing->DeletePipePtr();
  outgoing_ = nullptr;
  ASSERT_TRUE(
      WaitFor([&] { return incoming->Reached(DataPipe::kError); }, std::chrono::seconds(20)))
      << incoming->ReceivedBytes();
  EXPECT_EQ(incoming->ReceivedBytes(), kLength);
  EXPECT_EQ(incoming->TakeDigest(), sent);
  EXPECT_NE(incoming->ErrorText().find("SE_CONNECTION_EOF"), std::string::npos)
      << incoming->ErrorText();
  EXPECT_TRUE(WaitFor(
      [&] {
        size_t closing = 1;
        connector_.Run([&] { closing = connector_.Get().Utp3ClosingCount(); });
        return closing == 0;
      },
      std::chrono::seconds(10)));
}

// Accepted connections their owner drops before the handshake ends leave
// the context at once: kept for a closing handshake they would not count as
// half-open, and a flood of SYNs would pile them up.
TEST_F(Utp3ManagersTest, AcceptedConnectionsDroppedBeforeTheHandshakeLeaveAtOnce) {
  Utp3RawPeer peer;
  // The listening socket is published at the manager's first pass: a first
  // connection, answered, shows the SYNs below will find it.
  ASSERT_FALSE(
      peer.Handshake(listener_.Address(), HexBytes("c3003412070000007805000000000000")).empty());
  ASSERT_TRUE(WaitFor([&] { return accepted_.load() != nullptr; }, std::chrono::seconds(10)));
  std::atomic<int> dropped{0};
  TunnelCheckConnection::SetIncomingHandlerForTests(
      [&dropped](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
        pipe->DeletePipePtr();
        ++dropped;
      });
  // More SYNs than an address may hold half-open, each sent once the one
  // before was dropped: a dropped connection kept in the context would hold
  // its place, and those past the cap would be refused. (Sent in one burst,
  // how many the cap refuses depends on how fast this machine drops them.)
  constexpr int kSyns = 40;
  static_assert(kSyns > static_cast<int>(Utp3::Context::kHalfOpenPerAddress));
  for (int i = 0; i < kSyns; ++i) {
    const uint8_t syn[16] = {0xC3, 0, static_cast<uint8_t>(i), 0x50, 7, 0, 0, 0, 0x78, 0x05};
    peer.Send(listener_.Address(), ByteVector(syn, sizeof(syn)));
    ASSERT_TRUE(WaitFor([&] { return dropped.load() == i + 1; }, std::chrono::seconds(10)))
        << "SYN " << i << ": " << dropped.load() << " dropped";
  }
  size_t closing = 1;
  listener_.Run([&] { closing = listener_.Get().Utp3ClosingCount(); });
  EXPECT_EQ(closing, 0u);
}

// A peer's SYN (id 0x1234, sequence 7, packet size 1400) gets the 16-byte
// SYN-ACK: its id, the negotiated size 1392, no port list, the speed-limit
// value 866; the peer's third packet then connects the accepted pipe. An
// acknowledgement of the SYN may come beside it.
TEST_F(Utp3ManagersTest, APeersSynGetsTheSynAckAndTheThirdPacketConnects) {
  Utp3RawPeer peer;
  const ByteVector synAck =
      peer.Handshake(listener_.Address(), HexBytes("c3003412070000007805000000000000"));
  EXPECT_EQ(synAck, Utp3ExpectedSynAck(synAck, "7005000062030000"));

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
  peer.Send(listener_.Address(), HexBytes("c4003412080000007005000000000000"));
  EXPECT_TRUE(WaitFor(socketConnected, std::chrono::seconds(10)));
  // The peer's reset ends the connection, with the reason.
  peer.Send(listener_.Address(), HexBytes("c1003412000000000000000000000000"));
  EXPECT_TRUE(WaitFor([&] { return accepted_.load()->Reached(DataPipe::kError); },
                      std::chrono::seconds(10)));
  EXPECT_NE(accepted_.load()->ErrorText().find("connection reset by peer"), std::string::npos)
      << accepted_.load()->ErrorText();
}

// With multiport every port of the list is read: a SYN to each gets the
// SYN-ACK, which announces the list (the main port first, then a 0).
TEST(Utp3MultiportManagerTest, ASynToEveryPortOfTheListGetsTheSynAckWithTheList) {
  QuotaTicker quota;
  std::vector<uint16_t> extra;
  {
    UdpSocket first, second;
    for (UdpSocket* socket : {&first, &second}) {
      ASSERT_TRUE(socket->Create(SockAddr(0x7F000001u, 0)));
      ASSERT_EQ(socket->Bind(SockAddr(0x7F000001u, 0)), 0);
      extra.push_back(socket->LocalAddress().GetPort());
    }
  }
  const std::string list = std::to_string(extra[0]) + ";" + std::to_string(extra[1]);
  LoopbackUdpManager listener([&list](TransferSettings& settings) {
    settings.SetValueFromText(TransferSettings::kNetUtp3Multiport, "true");
    settings.SetValueFromText(TransferSettings::kNetUtp3MultiportPorts, list.c_str());
  });
  ASSERT_EQ(listener.Get().ExtraSockets().size(), 2u);
  const uint16_t ports[] = {listener.Address().GetPort(), extra[0], extra[1]};
  char portList[32];
  std::snprintf(portList, sizeof(portList), "%02x%02x%02x%02x%02x%02x0000", ports[0] & 0xFF,
                ports[0] >> 8, ports[1] & 0xFF, ports[1] >> 8, ports[2] & 0xFF, ports[2] >> 8);
  std::vector<DataPipe*> accepted;
  TunnelCheckConnection::SetIncomingHandlerForTests(
      [&accepted](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
        accepted.push_back(pipe);
      });
  for (uint16_t port : ports) {
    SCOPED_TRACE(port);
    Utp3RawPeer peer;
    const ByteVector synAck =
        peer.Handshake(SockAddr(0x7F000001u, port), HexBytes("c3003412070000007805000000000000"));
    EXPECT_EQ(synAck, Utp3ExpectedSynAck(synAck, std::string("7005080062030000") + portList));
    peer.Send(SockAddr(0x7F000001u, port), HexBytes("c1003412000000000000000000000000"));
  }
  TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
  listener.Run([&accepted] {
    for (DataPipe* pipe : accepted) pipe->DeletePipePtr();
  });
}

}  // namespace
