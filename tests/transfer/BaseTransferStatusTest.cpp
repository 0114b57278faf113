#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/TestTransfer.h"
#include "../support/TransferEventRecorder.h"
#include "core/CoreLock.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"

namespace {

// Also hears the counters event.
class StatusEventRecorder : public TransferEventRecorder {
 public:
  void OnTransferCountersChanged(BaseTransfer*, int64_t up, int64_t down) override {
    events.push_back("OnTransferCountersChanged:" + std::to_string(up) + ":" +
                     std::to_string(down));
  }
};

// Shows the status members the kinds set.
class StatusTransfer : public TestTransfer {
 public:
  StatusTransfer() : TestTransfer(kSyncFolder, 1, 0) {}
  void SetRound(int64_t total, int64_t left) {
    uploadRoundTotal = total;
    uploadLastSeen = left;
  }
};

TEST(BaseTransferStatusTest, TheFirstStateThatHoldsNamesTheStatus) {
  ScopedCoreLock lock;
  StatusTransfer transfer;
  EXPECT_EQ(transfer.GetStatus(), "");
  transfer.Pause(2, "test");
  EXPECT_EQ(transfer.GetStatus(), "paused");
  // A loading files controller goes before the pause.
  auto controller = std::make_shared<SyncFilesController>();
  controller->initialized = false;
  transfer.filesController = controller;
  EXPECT_EQ(transfer.GetStatus(), "loading");
  // A stored text goes before everything.
  transfer.SetStatusText("copying");
  EXPECT_EQ(transfer.GetStatus(), "copying");
  transfer.SetStatusText("");
  controller->initialized = true;
  EXPECT_EQ(transfer.GetStatus(), "paused");
  transfer.Unpause(2, "test");
  EXPECT_EQ(transfer.GetStatus(), "");
  transfer.filesController.reset();
}

TEST(BaseTransferStatusTest, TheSameStatusTextTwiceIsToldOnce) {
  ScopedCoreLock lock;
  LogCapture log(LogCategory::kCore | 0x80000000u);
  StatusTransfer transfer;
  StatusEventRecorder recorder;
  ASSERT_TRUE(transfer.AddListener({&recorder, "recorder"}));
  transfer.SetStatusText("copying");
  transfer.SetStatusText("copying");
  EXPECT_EQ(recorder.events, std::vector<std::string>{"OnTransferStatusChanged"});
  EXPECT_EQ(log.CountContaining("Update transfer status from '' to 'copying'"), 1u);
}

TEST(BaseTransferStatusTest, CountersFireOnlyWhenNetworkBytesMoved) {
  ScopedCoreLock lock;
  StatusTransfer transfer;
  StatusEventRecorder recorder;
  ASSERT_TRUE(transfer.AddListener({&recorder, "recorder"}));
  transfer.UpdateCounters();
  // Payload alone (no connection of the transfer counted it) fires nothing.
  transfer.OnBytesReceived(500);
  transfer.UpdateCounters();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(transfer.GetTrafficStats().networkReceived, 0u);
  EXPECT_EQ(transfer.netDownChanged, 0);
  // Without a loaded files controller nothing is estimated.
  transfer.bytesLeftDown = 1000;
  transfer.UpdateCounters();
  EXPECT_EQ(transfer.secondsLeftDown, 0);
}

// Every payload byte reaches the stored totals, also those counted just
// before a last update that comes too soon to recompute the rates (a stop).
TEST(BaseTransferStatusTest, ThePayloadTotalsTakeTheBytesOfAnUpdateTooSoonForTheRates) {
  ScopedCoreLock lock;
  StatusTransfer transfer;
  transfer.downTransferred = 1000;
  transfer.UpdateCounters();
  transfer.OnBytesReceived(500);
  transfer.OnBytesSent(70);
  transfer.UpdateCounters();
  transfer.OnBytesReceived(4);
  transfer.UpdateCounters();
  EXPECT_EQ(transfer.downTransferred, 1504);
  EXPECT_EQ(transfer.upTransferred, 70);
}

// The network totals a record brought are where this run's bytes add up
// from: a second without traffic leaves them, not zeroes them.
TEST(BaseTransferStatusTest, TheStoredNetworkTotalsGrowFromTheirLoadedValues) {
  ScopedCoreLock lock;
  StatusTransfer transfer;
  transfer.netDownTransferred = 123456;
  transfer.netUpTransferred = 654321;
  transfer.UpdateCounters();
  transfer.UpdateCounters();
  EXPECT_EQ(transfer.netDownTransferred, 123456);
  EXPECT_EQ(transfer.netUpTransferred, 654321);
}

TEST(BaseTransferStatusTest, UploadProgressFollowsTheRound) {
  StatusTransfer transfer;
  const struct {
    int64_t total;
    int64_t left;
    uint32_t percent;
  } cases[] = {{0, 0, 100}, {100, 100, 0}, {100, 60, 40}, {100, 0, 100},
               // More left than the round's total is no progress, not a wrap.
               {100, 150, 0}};
  for (const auto& c : cases) {
    transfer.SetRound(c.total, c.left);
    EXPECT_EQ(transfer.GetUploadProgressPercent(), c.percent) << c.total << " " << c.left;
  }
}

TEST(BaseTransferStatusTest, DownloadProgressFromTheSizeCounters) {
  constexpr uint64_t kHuge = uint64_t{1} << 60;
  const struct {
    uint64_t selected, current, payload, progress;
    uint32_t percent;
  } cases[] = {
      {100, 100, 100, 0, 100},  // equal sizes
      {100, 50, 80, 10, 0},     // less on disk than payload
      {100, 120, 100, 0, 99},   // more on disk than selected
      {100, 50, 50, 25, 33},    // 25 * 100 / (50 + 25)
      {200, 100, 100, 0, 0},
      // The hundredfold passes 64 bits.
      {kHuge, kHuge / 2, kHuge / 2, kHuge / 4, 33},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BaseTransfer::DownloadProgressPercent(c.selected, c.current, c.payload, c.progress),
              c.percent)
        << c.selected << " " << c.current << " " << c.payload << " " << c.progress;
  }
}

}  // namespace
