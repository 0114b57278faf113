// The speed test's socket on a hand-driven chain: how it cuts the stream
// into data packets and acknowledgements, what it does with a byte that is
// neither, and the test's side of it (acknowledging, issuing packets).
#include "net/NetSpeedTestSocket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/FakeTimerClock.h"
#include "../support/TunnelFakes.h"
#include "util/BigEndian.h"
#include "util/ThreadTimerQueue.h"

namespace {

// A data packet of size bytes, or an acknowledgement (5 bytes), as the
// other side writes it.
std::vector<uint8_t> NetSpeedWirePacket(uint8_t type, uint32_t id, size_t size = 5) {
  std::vector<uint8_t> bytes(type == 1 ? 5 : size, 0xA5);
  bytes[0] = type;
  StoreBigEndian32(bytes.data() + 1, id);
  return bytes;
}

std::vector<uint8_t> NetSpeedJoined(const std::vector<std::vector<uint8_t>>& pieces) {
  std::vector<uint8_t> all;
  for (const std::vector<uint8_t>& piece : pieces)
    all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

// Writes what reaches it as "d<id>", "a<id>" and "state <n> <error>".
class SpeedItemRecorder : public NetSpeedTest::Listener {
 public:
  void PipeConnectionOnState(PipeConnection<NetSpeedTestNS::IncomingPacket>*, DataPipe::State state,
                             const DataPipeError& error) override {
    events.push_back("state " + std::to_string(state) + " " + error.ToString());
  }
  void PipeConnectionOnPacket(PipeConnection<NetSpeedTestNS::IncomingPacket>*,
                              NetSpeedTestNS::IncomingPacket&& packet) override {
    events.push_back((packet.type == 0 ? "d" : "a") + std::to_string(packet.id));
  }
  std::vector<std::string> events;
};

class NetSpeedTestSocketTest : public ::testing::Test {
 protected:
  ~NetSpeedTestSocketTest() override {
    socket_.reset();
    network_.Settle();
  }

  // An opened socket of packetSize on a connected wire; listener null
  // leaves it without one. The test, when given, holds the socket before it
  // is connected, as one that opened it.
  void Open(uint32_t packetSize, NetSpeedTest::Listener* listener, NetSpeedTest* test = nullptr) {
    auto* socket =
        new NetSpeedTest::Socket(&network_.Pool(), listener, packetSize, network_.Config());
    socket_ = NetSpeedTest::Socket::Wrap(socket);
    wire_ = new WireEnd(&network_.Pool(), false);
    socket->BindWithNext(wire_);
    socket->StackInitialized();
    network_.Settle();
    if (test != nullptr) test->AdoptSocket(socket_);
    wire_->Connect();
    network_.Settle();
  }

  NetSpeedTest::Environment TestEnvironment() {
    NetSpeedTest::Environment environment;
    environment.timers = &timers_;
    environment.timerClock = &clock_;
    environment.nanoseconds = [] { return int64_t{1} << 40; };
    environment.downloadedBytes = [](const Quota::Transfer*) { return uint64_t{0}; };
    environment.config = &network_.Config();
    return environment;
  }

  HandDrivenNetwork network_;
  FakeTimerClock clock_;
  ThreadTimerQueue timers_{clock_};
  std::shared_ptr<NetSpeedTest::Socket> socket_;
  WireEnd* wire_ = nullptr;
};

TEST_F(NetSpeedTestSocketTest, TheStreamIsCutIntoPacketsHoweverTheReadsCutIt) {
  SpeedItemRecorder recorder;
  Open(12, &recorder);
  const std::vector<uint8_t> stream =
      NetSpeedJoined({NetSpeedWirePacket(0, 7, 12), NetSpeedWirePacket(1, 0x01020304),
                      NetSpeedWirePacket(0, 0xFFFFFFFF, 12), NetSpeedWirePacket(1, 0)});
  const std::vector<std::string> expected = {"state 1 SE_NO_ERROR  error: ", "d7", "a16909060",
                                             "d4294967295", "a0"};
  // Every cut of the stream into two reads, an acknowledgement's included.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    recorder.events.resize(1);
    wire_->Feed(std::span<const uint8_t>(stream.data(), cut));
    wire_->Feed(std::span<const uint8_t>(stream.data() + cut, stream.size() - cut));
    network_.Settle();
    ASSERT_EQ(recorder.events, expected) << "cut at " << cut;
  }
}

TEST_F(NetSpeedTestSocketTest, WithAPacketSizeOfFiveADataPacketIsItsHeaderAlone) {
  SpeedItemRecorder recorder;
  Open(5, &recorder);
  wire_->Feed(NetSpeedJoined({NetSpeedWirePacket(0, 1), NetSpeedWirePacket(0, 2),
                              NetSpeedWirePacket(1, 1), NetSpeedWirePacket(0, 3)}));
  network_.Settle();
  EXPECT_EQ(recorder.events,
            (std::vector<std::string>{"state 1 SE_NO_ERROR  error: ", "d1", "d2", "a1", "d3"}));
}

TEST_F(NetSpeedTestSocketTest, AnUnknownHeaderByteFailsTheSocketAndNothingAfterItIsRead) {
  for (const uint8_t type : {uint8_t{2}, uint8_t{0x80}, uint8_t{0xFF}}) {
    SCOPED_TRACE(static_cast<int>(type));
    SpeedItemRecorder recorder;
    Open(8, &recorder);
    wire_->Feed(NetSpeedJoined({NetSpeedWirePacket(0, 1, 8), NetSpeedWirePacket(type, 2, 8),
                                NetSpeedWirePacket(0, 3, 8)}));
    wire_->Feed(NetSpeedWirePacket(1, 4));
    network_.Settle();
    EXPECT_EQ(recorder.events,
              (std::vector<std::string>{"state 1 SE_NO_ERROR  error: ", "d1",
                                        "state 3 SE_NET_STREAM_ERROR  error: unknown packet type " +
                                            std::to_string(type)}));
    socket_.reset();
    network_.Settle();
  }
}

TEST_F(NetSpeedTestSocketTest, EveryDataPacketIsAcknowledgedAlsoWhenItsIdWasBefore) {
  NetSpeedTest test(TestEnvironment());
  test.SetDirection(NetSpeedTest::kDownload);
  test.SetPacketSize(9);
  Open(9, &test, &test);
  wire_->TakeSent();
  wire_->Feed(NetSpeedJoined(
      {NetSpeedWirePacket(0, 5, 9), NetSpeedWirePacket(0, 5, 9), NetSpeedWirePacket(0, 9, 9)}));
  network_.Settle();
  EXPECT_EQ(wire_->TakeSent(), NetSpeedJoined({NetSpeedWirePacket(1, 5), NetSpeedWirePacket(1, 5),
                                               NetSpeedWirePacket(1, 9)}));
  test.Cancel();
  network_.Settle();
}

TEST_F(NetSpeedTestSocketTest, IssuedPacketsCarryWrappingIdsAndAcknowledgementsClearThem) {
  // Two packets fill the issuer's first window of 1 MiB.
  constexpr uint32_t kSize = 524288;
  NetSpeedTest test(TestEnvironment());
  std::vector<std::string> lines;
  test.AddStatusObserver([&lines](const std::string& text, bool, bool) { lines.push_back(text); });
  test.SetDirection(NetSpeedTest::kUpload);
  test.SetPacketSize(kSize);
  test.SetNextId(0xFFFFFFFF);
  test.OnPeerFound(TunnelTestPeer(2), std::nullopt, SockAddr(), TRANSPORT::TCP, PeerVersion(),
                   ByteVector(), nullptr, 4, false);
  Open(kSize, &test, &test);
  network_.Settle();
  EXPECT_EQ(lines, std::vector<std::string>{"connected"});
  const std::vector<uint8_t> sent = wire_->TakeSent();
  ASSERT_EQ(sent.size(), 2 * kSize);
  for (size_t start : {size_t{0}, size_t{kSize}}) {
    EXPECT_EQ(sent[start], 0);
    // The filler: one value throughout the packet.
    EXPECT_TRUE(std::all_of(sent.begin() + start + 5, sent.begin() + start + kSize,
                            [&](uint8_t byte) { return byte == sent[start + 5]; }));
  }
  EXPECT_EQ(LoadBigEndian32(sent.data() + 1), 0xFFFFFFFFu);
  EXPECT_EQ(LoadBigEndian32(sent.data() + kSize + 1), 0u);
  EXPECT_EQ(test.NextId(), 1u);
  EXPECT_EQ(test.OutstandingIds().size(), 2u);

  wire_->Feed(NetSpeedWirePacket(1, 0xFFFFFFFF));
  network_.Settle();
  EXPECT_EQ(test.OutstandingIds().count(0xFFFFFFFF), 0u);
  EXPECT_EQ(test.OutstandingIds().count(0), 1u);
  test.Cancel();
  network_.Settle();
}

}  // namespace
