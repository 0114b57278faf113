#include "fs/jobs/FixFSErrorJob.h"

#include <gtest/gtest.h>

#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

// 45 entries marked for a disk operation among unmarked ones, with
// disk_worker_pool_size 4: the repair walk makes a FixFSErrorJob for each
// marked one, never more than 40 alive at once (the queue is held by its
// root lock), and goes on as they end.
TEST(FixFSErrorJobTest, TheRepairWalkRetriesMarkedEntriesFortyAtATime) {
  ScopedCoreLock coreLock;
  SyncMessageThread::Instance().SetStopFlag(false);
  CoreClock::seconds.store(946100000);
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  fake.Install();
  for (int i = 0; i < 60; ++i) {
    SyncFileEntry* entry = fake.AddFile("f" + std::to_string(i), 1, 1700000000);
    entry->SetPendingDiskOperation(i % 4 != 3);
  }
  LogCapture log(0xFFFFFFFF);
  controller.GetJobTree().Lock(PathVector());
  ScheduledTreeScanJob<FixFSErrorJob> walk(controller, nullptr, "FixFSErrorsScanTask");
  walk.Schedule("OnFixFSErrors");
  const auto pass = [] { SyncMessageThread::Instance().PumpMessages(); };
  pass();
  pass();
  EXPECT_EQ(walk.GetOutstandingJobs(), 40u);
  EXPECT_TRUE(walk.IsSleeping());
  for (int i = 0; i < 5; ++i) {
    controller.GetJobTree().Unlock(PathVector());
    controller.QueueEntryJob(nullptr);
    controller.GetJobTree().Lock(PathVector());
    pass();
    EXPECT_LE(walk.GetOutstandingJobs(), 40u);
  }
  controller.GetJobTree().Unlock(PathVector());
  for (int round = 0; round < 100 && (walk.GetOutstandingJobs() > 0 || walk.IsRunning()); ++round) {
    controller.QueueEntryJob(nullptr);
    pass();
    EXPECT_LE(walk.GetOutstandingJobs(), 40u);
  }
  EXPECT_FALSE(walk.IsRunning());
  EXPECT_EQ(walk.GetOutstandingJobs(), 0u);
  // Each marked entry was tried once, by its own job.
  EXPECT_EQ(log.CountContaining("Setup entry job \"FixFSErrorJob\""), 45u);
  controller.RemoveQueuedJobs(false);
}

}  // namespace
