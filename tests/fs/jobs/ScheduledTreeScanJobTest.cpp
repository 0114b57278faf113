#include "fs/jobs/ScheduledTreeScanJob.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <set>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/ScanTreeForFSEventsJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

// A tree of a/{x,y}, b/{z} and c, nothing marked but a/x modified (which
// marks a and the root).
class SaveFileEntriesFilterTest : public testing::Test {
 protected:
  SaveFileEntriesFilterTest() {
    a_ = fake_.AddFolder("a");
    x_ = fake_.AddFile("a/x", 1, 1700000000);
    fake_.AddFile("a/y", 1, 1700000000);
    b_ = fake_.AddFolder("b");
    fake_.AddFile("b/z", 1, 1700000000);
    fake_.AddFile("c", 1, 1700000000);
    for (SyncFileEntry* folder : {a_, b_, Root()}) folder->SetChildrenModified(false);
    x_->SetModified(true);
  }

  SyncFileEntry* Root() { return fake_.Controller().GetRootEntry(); }

  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
  SyncFileEntry* a_;
  SyncFileEntry* x_;
  SyncFileEntry* b_;
  int seenAdds_ = 0;
};

TEST_F(SaveFileEntriesFilterTest, AWalkEntersOnlyMarkedFoldersAndClearsThem) {
  ASSERT_TRUE(a_->IsChildrenModified());
  ASSERT_TRUE(Root()->IsChildrenModified());
  std::set<std::string> seen;
  {
    SaveFileEntriesFilter filter;
    for (SyncFileEntry::d_iterator walk(Root(), &filter); walk.Current() != nullptr; walk.Next()) {
      seen.insert(walk.Current()->GetRelativePath());
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "a/x", "a/y", "b", "c"})) << "b is not entered";
  EXPECT_FALSE(a_->IsChildrenModified());
  EXPECT_FALSE(Root()->IsChildrenModified());
  EXPECT_TRUE(x_->IsModified()) << "the walk leaves the entries' own marks to the save";
}

// A walk that stops inside a folder, or sees the folder's children change,
// leaves the folder and its ancestors marked for the next save.
TEST_F(SaveFileEntriesFilterTest, AFolderLeftUnfinishedStaysMarked) {
  for (bool addChild : {false, true}) {
    SCOPED_TRACE(addChild ? "children changed" : "stopped inside");
    a_->SetChildrenModified(true);
    {
      SaveFileEntriesFilter filter;
      SyncFileEntry::d_iterator walk(Root(), &filter);
      while (walk.Current() != nullptr && walk.Current()->GetParentRaw() != a_) walk.Next();
      ASSERT_NE(walk.Current(), nullptr);
      EXPECT_FALSE(a_->IsChildrenModified());
      if (addChild) {
        fake_.AddFile("a/w" + std::to_string(seenAdds_++), 1, 1700000000);
        // Only the walk's notice may mark the folder again.
        a_->SetChildrenModified(false);
        Root()->SetChildrenModified(false);
        while (walk.Current() != nullptr) walk.Next();
      }
    }
    EXPECT_TRUE(a_->IsChildrenModified());
    EXPECT_TRUE(Root()->IsChildrenModified());
    EXPECT_FALSE(b_->IsChildrenModified());
  }
}

// 100 entries to replay with disk_worker_pool_size 4: the walk queues 40
// and sleeps; each job that ends lets it queue one more, until all 100 were
// queued. The queue is held (its root locked) so that jobs end only when the
// test lets one through.
TEST(ScheduledTreeScanJobTest, AWalkKeepsAtMostTheLimitOutstanding) {
  ScopedCoreLock coreLock;
  SyncMessageThread::Instance().SetStopFlag(false);
  CoreClock::seconds.store(946100000);
  LogCapture quiet(0);
  FakeFilesController::Options options;
  options.recordChecks = true;
  FakeFilesController fake(options);
  SyncFilesController& controller = fake.Controller();
  for (int i = 0; i < 100; ++i)
    fake.AddFile("f" + std::to_string(i), 1, 1700000000)->SetForceIndex(true);
  controller.GetJobTree().Lock(PathVector());
  ScheduledTreeScanJob<ScanTreeForFSEventsJob> walk(controller, nullptr, "ManualFSEventsScanTask");
  walk.Schedule("queue overflow");
  const auto pass = [] { SyncMessageThread::Instance().PumpMessages(); };
  pass();
  pass();
  EXPECT_EQ(controller.GetCounter(2), 40u);
  EXPECT_EQ(walk.GetOutstandingJobs(), 40u);
  EXPECT_TRUE(walk.IsSleeping());
  // Lets the head job through: it replays its entry and ends.
  const auto releaseOne = [&] {
    controller.GetJobTree().Unlock(PathVector());
    controller.QueueEntryJob(nullptr);
    controller.GetJobTree().Lock(PathVector());
  };
  for (int released = 1; released <= 60; ++released) {
    releaseOne();
    EXPECT_EQ(walk.GetOutstandingJobs(), 39u);
    pass();
    ASSERT_EQ(walk.GetOutstandingJobs(), 40u) << "after release " << released;
    EXPECT_EQ(controller.GetCounter(2), 40u);
  }
  EXPECT_TRUE(walk.IsSleeping()) << "the last one queued, the walk waits to go on";
  releaseOne();
  pass();
  EXPECT_FALSE(walk.IsRunning()) << "all 100 queued, the walk ended";
  EXPECT_EQ(walk.GetOutstandingJobs(), 39u);
  // The replayed entries are handed to event checks.
  const auto checks = [&] { return fake.Recording().Requests(); };
  EXPECT_EQ(checks().size(), 61u);
  // An entry gone while its job waits is dropped unread (ASan reports a read
  // of the released entry); the other jobs replay theirs.
  controller.GetTree().RemoveEntry(controller.FindEntry("f99"));
  for (int left = 39; left > 0; --left) releaseOne();
  EXPECT_EQ(walk.GetOutstandingJobs(), 0u);
  const std::vector<std::string> replayed = checks();
  EXPECT_EQ(replayed.size(), 99u);
  EXPECT_EQ(std::count(replayed.begin(), replayed.end(), "check:" + fake.Folder().Path() + "/f99"), 0);
  controller.GetJobTree().Unlock(PathVector());
  controller.RemoveQueuedJobs(false);
  EXPECT_EQ(walk.GetOutstandingJobs(), 0u);
}

// The full-indexing walk is held back by the controller's idle queue, not by
// its own count: it sleeps while 40 jobs wait there and goes on as they
// leave it.
TEST(ScheduledTreeScanJobTest, TheFullIndexingWalkFollowsTheIdleQueue) {
  ScopedCoreLock coreLock;
  SyncMessageThread::Instance().SetStopFlag(false);
  CoreClock::seconds.store(946100000);
  LogCapture quiet(0);
  FakeFilesController::Options options;
  options.recordChecks = true;
  FakeFilesController fake(options);
  SyncFilesController& controller = fake.Controller();
  for (int i = 0; i < 50; ++i) {
    fake.AddFile("f" + std::to_string(i), 1, 1700000000)->SetForceUpdate(true);
  }
  controller.GetJobTree().Lock(PathVector());
  ScheduledTreeScanJob<ForceFullIndexingJob> walk(controller, nullptr, "ForceFullIndexingTask");
  walk.ForceRun("ForceFullIndexing - queue full");
  const auto pass = [] { SyncMessageThread::Instance().PumpMessages(); };
  pass();
  EXPECT_EQ(controller.GetCounter(0), 40u);
  EXPECT_TRUE(walk.IsSleeping());
  for (int released = 0; released < 10; ++released) {
    controller.GetJobTree().Unlock(PathVector());
    controller.QueueEntryJob(nullptr);
    controller.GetJobTree().Lock(PathVector());
    EXPECT_EQ(controller.GetCounter(0), 39u);
    pass();
    EXPECT_EQ(controller.GetCounter(0), 40u) << "after release " << released;
  }
  // The last one queued, the walk waits for room to go on to its end.
  EXPECT_TRUE(walk.IsSleeping());
  controller.GetJobTree().Unlock(PathVector());
  controller.QueueEntryJob(nullptr);
  pass();
  EXPECT_FALSE(walk.IsRunning()) << "all 50 queued";
  controller.RemoveQueuedJobs(false);
  EXPECT_EQ(walk.GetOutstandingJobs(), 0u);
}

}  // namespace
