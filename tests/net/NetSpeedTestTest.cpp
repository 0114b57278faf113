// The speed test's own lines with its clocks and byte count in the test's
// hands: what Start refuses, the rate lines of a downloading side and its
// closing average, cancelling; and the TLS benchmark in memory.
#include "net/NetSpeedTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/FakeTimerClock.h"
#include "../support/LogCapture.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "logging/LogCategory.h"
#include "net/EncryptHandlerStoragePipe.h"
#include "util/FormatArgs.h"
#include "util/ThreadTimerQueue.h"

namespace {

std::string NetSpeedRateLine(uint64_t bytesPerSecond) {
  std::string text;
  FormatString(text, "%Y/s", bytesPerSecond);
  return text;
}

std::string NetSpeedAverageLine(uint64_t average, uint64_t minimum, uint64_t maximum) {
  std::string text;
  FormatString(text, "average speed: %Y/s, min speed: %Y/s, max speed: %Y/s", average, minimum,
               maximum);
  return text;
}

// One emitted line: "<text>" with " [ext]" and " [complete]" as flagged.
class NetSpeedTestTest : public ::testing::Test {
 protected:
  NetSpeedTestTest() : test_(Environment()) {
    test_.AddStatusObserver([this](const std::string& text, bool ext, bool complete) {
      lines_.push_back(text + (ext ? " [ext]" : "") + (complete ? " [complete]" : ""));
    });
  }

  NetSpeedTest::Environment Environment() {
    NetSpeedTest::Environment environment;
    environment.timers = &timers_;
    environment.timerClock = &clock_;
    environment.nanoseconds = [this] { return nanoseconds_; };
    environment.downloadedBytes = [this](const Quota::Transfer*) { return downloaded_; };
    environment.config = &network_.Config();
    return environment;
  }

  // One second of the core thread: received more bytes, and elapsed
  // nanoseconds on the monotonic clock.
  void Second(uint64_t received, int64_t elapsed = 1000000000) {
    downloaded_ += received;
    nanoseconds_ += elapsed;
    clock_.AdvanceSeconds(1);
    timers_.RunCoarse();
  }

  void Connect() { test_.PipeConnectionOnState(nullptr, DataPipe::kConnected, DataPipeError()); }
  void Close() {
    test_.PipeConnectionOnState(nullptr, DataPipe::kError, DataPipeError(SE_NET_TIMEOUT));
  }

  HandDrivenNetwork network_;
  FakeTimerClock clock_;
  ThreadTimerQueue timers_{clock_};
  int64_t nanoseconds_ = int64_t{1} << 40;
  uint64_t downloaded_ = 12345;
  NetSpeedTest test_;
  std::vector<std::string> lines_;
};

TEST_F(NetSpeedTestTest, StartRefusesPacketSizesOutsideFiveBytesToSixtyFourMebibytes) {
  struct Case {
    uint32_t size;
    const char* logged;
  };
  const Case cases[] = {
      {0, "NET_SPEED: packet size 0 is outside 5 to 67108864 bytes"},
      {4, "NET_SPEED: packet size 4 is outside 5 to 67108864 bytes"},
      {67108865, "NET_SPEED: packet size 67108865 is outside 5 to 67108864 bytes"},
      {0xFFFFFFFF, "NET_SPEED: packet size 4294967295 is outside 5 to 67108864 bytes"},
      // The bounds themselves pass; this test then lacks its key.
      {5, "NET_SPEED: the test has no key or no settings"},
      {67108864, "NET_SPEED: the test has no key or no settings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    LogCapture capture(LogCategory::kFiles);
    NetSpeedTest test(Environment());
    std::vector<std::string> lines;
    test.AddStatusObserver([&lines](const std::string& text, bool, bool complete) {
      lines.push_back(text + (complete ? " [complete]" : ""));
    });
    test.SetPacketSize(c.size);
    test.Start();
    EXPECT_EQ(lines, std::vector<std::string>{"test failed [complete]"});
    EXPECT_TRUE(capture.Contains(c.logged));
    EXPECT_TRUE(capture.Contains("NET_SPEED: COMPLETE: test failed"));
    EXPECT_TRUE(test.IsFinished());
  }
}

TEST_F(NetSpeedTestTest, AFiveSecondDownloadGivesFiveRateLinesAndTheAverageOverFive) {
  test_.SetDirection(NetSpeedTest::kDownload);
  test_.SetDuration(5);
  Connect();
  const uint64_t received[] = {1000000, 3000000, 2000000, 5000000, 4000000};
  for (uint64_t bytes : received) Second(bytes);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "connected", NetSpeedRateLine(1000000), NetSpeedRateLine(3000000),
                NetSpeedRateLine(2000000), NetSpeedRateLine(5000000), NetSpeedRateLine(4000000),
                NetSpeedAverageLine(3000000, 1000000, 5000000) + " [complete]"}));
  // Nothing after the end.
  Second(1000000);
  EXPECT_EQ(lines_.size(), 7u);
}

TEST_F(NetSpeedTestTest, ASocketClosedAtSecondTwoAveragesOverTheTwoSecondsMeasured) {
  test_.SetDirection(NetSpeedTest::kDownload);
  test_.SetDuration(5);
  Connect();
  Second(4000000);
  Second(6000000);
  Close();
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_.back(), NetSpeedAverageLine(5000000, 4000000, 6000000) + " [complete]");
}

TEST_F(NetSpeedTestTest, WithoutARateLineTheMinimumIsZero) {
  // Closed before the first second.
  test_.SetDirection(NetSpeedTest::kDownload);
  Connect();
  Close();
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"connected", NetSpeedAverageLine(0, 0, 0) + " [complete]"}));

  // A second that came less than a millisecond after the last makes no
  // rate line; its bytes still count.
  NetSpeedTest quick(Environment());
  std::vector<std::string> lines;
  quick.AddStatusObserver([&lines](const std::string& text, bool, bool) { lines.push_back(text); });
  quick.SetDirection(NetSpeedTest::kBoth);
  quick.SetDuration(1);
  quick.PipeConnectionOnState(nullptr, DataPipe::kConnected, DataPipeError());
  Second(700, 1000000);
  EXPECT_EQ(lines, (std::vector<std::string>{"connected", NetSpeedAverageLine(700, 0, 0)}));
}

TEST_F(NetSpeedTestTest, APeerLostWhileMeasuringEndsWithWhatWasMeasured) {
  const PeerID partner = TunnelTestPeer(2);
  auto found = [&partner](NetSpeedTest& test) {
    test.OnPeerFound(partner, std::nullopt, SockAddr(), TRANSPORT::TCP, PeerVersion(), ByteVector(),
                     nullptr, 4, false);
  };
  // Before the socket: the test has failed.
  test_.SetDirection(NetSpeedTest::kDownload);
  found(test_);
  test_.OnPeerLost(partner);
  EXPECT_EQ(lines_, std::vector<std::string>{"lost peer [0042] [complete]"});

  // While measuring: as when the socket closes, the partner having ended
  // its own test first.
  LogCapture capture(LogCategory::kFiles);
  NetSpeedTest measuring(Environment());
  std::vector<std::string> lines;
  measuring.AddStatusObserver(
      [&lines](const std::string& text, bool, bool) { lines.push_back(text); });
  measuring.SetDirection(NetSpeedTest::kDownload);
  found(measuring);
  measuring.PipeConnectionOnState(nullptr, DataPipe::kConnected, DataPipeError());
  Second(3000000);
  Second(1000000);
  measuring.OnPeerLost(partner);
  EXPECT_EQ(lines, (std::vector<std::string>{"connected", NetSpeedRateLine(3000000),
                                             NetSpeedRateLine(1000000),
                                             NetSpeedAverageLine(2000000, 1000000, 3000000)}));
  EXPECT_TRUE(capture.Contains("NET_SPEED: lost peer [0042] while measuring"));
}

TEST_F(NetSpeedTestTest, CancelCompletesOnceAndLateReportsFindTheTestFinished) {
  test_.SetDirection(NetSpeedTest::kUpload);
  Connect();
  test_.Cancel();
  test_.Cancel();
  Close();
  test_.OnPeerLost(TunnelTestPeer(2));
  Second(1000);
  EXPECT_EQ(lines_, (std::vector<std::string>{"connected", "cancelled [complete]"}));
}

TEST_F(NetSpeedTestTest, AnUploadingSideSendsNoRateLinesAndEndsWithAnEmptyText) {
  test_.SetDirection(NetSpeedTest::kUpload);
  test_.SetDuration(2);
  Connect();
  Second(1000000);
  Second(1000000);
  EXPECT_EQ(lines_, (std::vector<std::string>{"connected", " [complete]"}));
}

// An agent's own PeerID: the factory gives TLS-PSK handlers for it.
class NetSpeedTestEncryptHandlerTest : public ::testing::Test {
 protected:
  NetSpeedTestEncryptHandlerTest() : saved_(PeerID::GetCurrent()) {
    PeerID::SetCurrent(TunnelTestPeer(0x21));
  }
  ~NetSpeedTestEncryptHandlerTest() override { PeerID::SetCurrent(saved_); }

  PeerID saved_;
};

TEST_F(NetSpeedTestEncryptHandlerTest, ThePskHandlersMeasureAfterTheirHandshakeInMemory) {
  NetSpeedTest::EncryptHandlerTest benchmark;
  ASSERT_TRUE(benchmark.Setup(std::make_shared<RunContext>()));
  std::optional<uint64_t> result;
  EXPECT_TRUE(WaitFor([&] {
    result = benchmark.TakeResult();
    return result.has_value();
  }));
  benchmark.Stop();
  ASSERT_TRUE(result.has_value());
  EXPECT_GT(*result, 0u);
  EXPECT_FALSE(benchmark.StorageFailed());
  // Taken once.
  EXPECT_FALSE(benchmark.TakeResult().has_value());
}

TEST_F(NetSpeedTestEncryptHandlerTest, AStopBeforeTheHandshakeEndsLeavesNoResult) {
  NetSpeedTest::EncryptHandlerTest benchmark;
  benchmark.StopAtStartForTests();
  ASSERT_TRUE(benchmark.Setup(std::make_shared<RunContext>()));
  benchmark.Stop();
  EXPECT_FALSE(benchmark.IsRunning());
  EXPECT_FALSE(benchmark.TakeResult().has_value());
}

TEST(EncryptHandlerStoragePipeTest, StoresWhileOnDiscardsWhenOffAndRemembersAFailure) {
  EncryptHandlerStoragePipe pipe;
  EXPECT_TRUE(pipe.WriteDown("abc", 3));
  EXPECT_TRUE(pipe.WriteDown("", 0));
  EXPECT_TRUE(pipe.WriteDown("de", 2));
  pipe.DeliverUp("ignored", 7);
  const ByteVector stored = pipe.TakeStored();
  EXPECT_EQ(std::string(stored.begin(), stored.end()), "abcde");
  EXPECT_TRUE(pipe.TakeStored().empty());
  pipe.SetStoring(false);
  EXPECT_TRUE(pipe.WriteDown("xyz", 3));
  EXPECT_TRUE(pipe.TakeStored().empty());
  EXPECT_FALSE(pipe.HasFailed());
  pipe.OnFatalError();
  EXPECT_TRUE(pipe.HasFailed());
}

}  // namespace
