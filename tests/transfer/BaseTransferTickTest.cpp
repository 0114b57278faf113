/*
 * Checks what a transfer does once a second: reporting folder errors, keeping the indexing flag
 * and raising an error for stuck jobs. Time comes from a fake clock that the tests move by hand,
 * so ages and delays are exact. Most tests repeat the same call on unchanged state, because a
 * lasting condition must be told once and not on every tick.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/SyncError.h"
#include "core/TransferError.h"
#include "fs/SyncFilesController.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/TransferEventRecorder.h"
#include "transfer/BaseTransfer.h"

namespace {

using Events = std::vector<std::string>;

// A transfer whose job activity monitor the test hands in.
class MonitoredTransfer : public BaseTransfer {
 public:
  explicit MonitoredTransfer(std::shared_ptr<JobActivityMonitor> monitor)
      : BaseTransfer(kSyncFolder) {
    jobActivityMonitor_ = std::move(monitor);
  }
};

// Never run here. It gives the monitor a job with an activity and a description to report as
// stuck.
class HashingJob : public Worker::Job {
 public:
  HashingJob() { SetActivity(6, {}); }
  bool Execute() override { return true; }
  bool Complete() override { return true; }
  std::string GetDescription() const override { return "big.iso"; }
};

// Counts by the error's type, so other errors in the folder's list do not disturb the result.
size_t StuckJobErrors(const FolderState& state) {
  size_t count = 0;
  for (const auto& error : state.GetErrorList()) {
    const auto* stuck = dynamic_cast<const TransferErrorStuckJobs*>(error.get());
    if (stuck != nullptr) ++count;
  }
  return count;
}

TEST(BaseTransferTickTest, TheSameFolderErrorIsReportedOnceAndItsEndOnceMore) {
  FakeMonotonicSeconds clock;
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  TransferEventRecorder recorder;
  ASSERT_TRUE(transfer.AddListener({&recorder, "recorder"}));
  // With no error so far, a tick stays silent; the end of an error is told only after one was
  // raised.
  transfer.SecondsTick();
  EXPECT_TRUE(recorder.events.empty());

  transfer.folderState->HandleTransferError(
      std::make_shared<TransferError>(3, SE_FS_NOT_ENOUGH_FREE_SPACE, "disk full"));
  for (int second = 0; second < 3; ++second) {
    clock.Advance(1);
    transfer.SecondsTick();
  }
  const std::string raised = "OnTransferError:" + std::to_string(SE_FS_NOT_ENOUGH_FREE_SPACE);
  EXPECT_EQ(recorder.events, Events{raised});

  // Scope 3 is the one the error was created with. Its end arrives as an event with code 0, again
  // once for three ticks.
  transfer.folderState->ClearErrorsOfScope(3);
  for (int second = 0; second < 3; ++second) {
    clock.Advance(1);
    transfer.SecondsTick();
  }
  EXPECT_EQ(recorder.events, (Events{raised, "OnTransferError:0"}));
}

// Progress younger than the delay is enough by itself: age 2 sets the flag, age 3 no longer does.
// After that the queue decides, so age 10 with one queued job still shows indexing.
TEST(BaseTransferTickTest, TheIndexingFlagFollowsProgressForADelayThenTheQueue) {
  struct Case {
    const char* name;
    int64_t progressAge;  // -1: no indexing progress yet
    int32_t queued;
    bool indexing;
  };
  // fs_indexing_flag_delay is 3 seconds by default.
  const Case cases[] = {
      {"recent progress, empty queue", 2, 0, true}, {"progress as old as the delay", 3, 0, false},
      {"old progress, jobs queued", 10, 1, true},   {"no progress, jobs queued", -1, 2, true},
      {"no progress, empty queue", -1, 0, false},
  };
  FakeMonotonicSeconds clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A transfer job: the sync folders' initial-indexing rule does not apply.
    BaseTransfer transfer(BaseTransfer::kTransferJob);
    TransferEventRecorder recorder;
    ASSERT_TRUE(transfer.AddListener({&recorder, "recorder"}));
    auto controller = std::make_shared<SyncFilesController>();
    // A time of 0 stands for no progress yet.
    controller->lastLocalActivityTime = c.progressAge < 0 ? 0 : clock.Now() - c.progressAge;
    controller->liveIndexingJobs = c.queued;
    transfer.filesController = controller;
    transfer.UpdateIndexingFlag();
    // The second call finds the flag as it should be and adds no event, which is why one event at
    // most is expected below.
    transfer.UpdateIndexingFlag();
    EXPECT_EQ(transfer.IsIndexing(), c.indexing);
    EXPECT_EQ(recorder.events.size(), c.indexing ? 1u : 0u);
    controller->liveIndexingJobs = 0;
    transfer.filesController.reset();
  }
}

TEST(BaseTransferTickTest, AFolderHeldBackByItsInitialIndexingShowsIndexing) {
  FakeMonotonicSeconds clock;
  // A controller without a root path holds the folder's peers back until it
  // has indexed; a transfer job is never held back.
  for (const auto kind : {BaseTransfer::kSyncFolder, BaseTransfer::kTransferJob}) {
    BaseTransfer transfer(kind);
    auto controller = std::make_shared<SyncFilesController>();
    transfer.filesController = controller;
    transfer.UpdateIndexingFlag();
    // No progress or queued job is set up, so only the hold on the sync folder can raise the flag.
    EXPECT_EQ(transfer.IsIndexing(), kind == BaseTransfer::kSyncFolder);
    // Without a files controller nothing is indexing.
    transfer.filesController.reset();
    transfer.UpdateIndexingFlag();
    EXPECT_FALSE(transfer.IsIndexing());
  }
}

// The error is raised from the tick, and later ticks must not pile up copies while the same job
// stays stuck.
TEST(BaseTransferTickTest, StuckJobsRaiseOneErrorWhileItLasts) {
  FakeMonotonicSeconds clock;
  auto monitor = std::make_shared<JobActivityMonitor>(300, false);
  MonitoredTransfer transfer(monitor);
  transfer.CheckStuckJobs();
  EXPECT_EQ(StuckJobErrors(*transfer.folderState), 0u);

  HashingJob job;
  monitor->MarkStuck(&job, 100);
  for (int second = 0; second < 3; ++second) {
    clock.Advance(1);
    transfer.SecondsTick();
  }
  EXPECT_EQ(StuckJobErrors(*transfer.folderState), 1u);
  EXPECT_EQ(transfer.folderState->GetErrorCodeOfScope(TransferErrorStuckJobs::kScope),
            SE_STUCK_JOBS_ACTIVITY_ERROR);
  // The monitor was given the address of a local job that is destroyed before it, so the job is
  // taken out first.
  monitor->UnmarkStuck(&job);
}

}  // namespace
