#include "fs/jobs/TreeScanTask.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

// Notes every entry it is handed and when its walk ended.
class RecordingScan : public TreeScanTask {
 public:
  RecordingScan(std::shared_ptr<SyncFilesController> controller, bool stopOnShutdown)
      : TreeScanTask(std::move(controller), {}, "Walk", stopOnShutdown) {}
  void ProcessEntry(SyncFileEntry* entry) override { visited.push_back(entry->GetRelativePath()); }
  void OnFinished() override { ++finishedCalls; }

  std::vector<std::string> visited;
  int finishedCalls = 0;
};

std::string Name(const char* prefix, int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%05d", prefix, i);
  return name;
}

class TreeScanTaskTest : public testing::Test {
 protected:
  TreeScanTaskTest() : capture_(0xFFFFFFFF) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
    fake_.Controller().databaseLoaded = true;
  }

  // The fake's controller without ownership, as a walk takes it.
  std::shared_ptr<SyncFilesController> Shared() {
    return std::shared_ptr<SyncFilesController>(std::shared_ptr<void>(), &fake_.Controller());
  }
  static void Pass() { SyncMessageThread::Instance().PumpMessages(); }
  // Passes until the walk ends; the visit count after each.
  static std::vector<size_t> RunToEnd(RecordingScan& scan) {
    std::vector<size_t> counts;
    for (int pass = 0; pass < 10 && !scan.IsFinished(); ++pass) {
      Pass();
      counts.push_back(scan.visited.size());
    }
    return counts;
  }

  ScopedCoreLock coreLock_;
  LogCapture capture_;
  FakeFilesController fake_;
};

TEST_F(TreeScanTaskTest, TwentyThousandEntriesTakeThreeSlices) {
  // 20 folders of 999 files: 20,000 entries.
  for (int f = 0; f < 20; ++f) {
    fake_.AddFolder(Name("d", f));
    for (int i = 0; i < 999; ++i) fake_.AddFile(Name("d", f) + "/" + Name("f", i), 1, 1700000000);
  }
  RecordingScan scan(Shared(), true);
  EXPECT_TRUE(scan.visited.empty()) << "the walk starts on the next pass";
  EXPECT_EQ(RunToEnd(scan), (std::vector<size_t>{8192, 16384, 20000}));
  EXPECT_EQ(scan.finishedCalls, 1);
  EXPECT_EQ(std::set<std::string>(scan.visited.begin(), scan.visited.end()).size(), 20000u);
  EXPECT_EQ(scan.visited.front(), "d00000");
}

// Every way a walk ends early: OnFinished once, finished set, and the log
// line of the reason.
TEST_F(TreeScanTaskTest, AWalkEndsEarlyWithItsReason) {
  for (int i = 0; i < 9000; ++i) fake_.AddFile(Name("f", i), 1, 1700000000);
  struct Case {
    const char* what;
    bool withController;
    bool loaded;
    bool stopOnShutdown;
    bool cancelAfterFirstSlice;
    bool stopAfterFirstSlice;
    size_t visited;
    const char* logLine;  // null: no walk line at all
    bool cancelled;
  };
  const Case cases[] = {
      {"no controller", false, true, false, false, false, 0, nullptr, false},
      {"tree not loaded", true, false, false, false, false, 0, "Walk[FAKE:0001]: Files are not loaded",
       false},
      {"cancelled between slices", true, true, false, true, false, 8192,
       "Walk[FAKE:0001]: Cancelled", true},
      {"folder shuts down", true, true, true, false, true, 8192,
       "Walk[FAKE:0001]: Transfer is shutting down", true},
      {"shutdown ignored without stopOnShutdown", true, true, false, false, true, 9000, nullptr,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    capture_.Clear();
    FakeFilesController& fake = fake_;
    fake.Controller().databaseLoaded = c.loaded;
    RecordingScan scan(c.withController ? Shared() : nullptr, c.stopOnShutdown);
    Pass();
    if (c.cancelAfterFirstSlice) scan.Cancel();
    if (c.stopAfterFirstSlice) fake.Controller().Stop();
    RunToEnd(scan);
    EXPECT_TRUE(scan.IsFinished());
    EXPECT_EQ(scan.finishedCalls, 1);
    EXPECT_EQ(scan.visited.size(), c.visited);
    EXPECT_EQ(scan.IsCancelled(), c.cancelled);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(capture_.Contains(c.logLine));
    } else {
      for (const char* line : {"Files are not loaded", "Cancelled", "shutting down"}) {
        EXPECT_FALSE(capture_.Contains(line)) << line;
      }
    }
    EXPECT_EQ(scan.IsTransferShuttingDown(), c.stopOnShutdown && c.stopAfterFirstSlice);
  }
}

// The entry a walk stands on between two passes may leave the tree: it is
// skipped unread and the walk goes on; when its folder leaves too, the walk
// ends. ASan reports any read of the released entries.
TEST_F(TreeScanTaskTest, AnEntryRemovedBetweenPassesIsDropped) {
  struct Case {
    const char* what;
    bool removeFolder;
  };
  for (const Case& c : {Case{"the entry", false}, Case{"its folder", true}}) {
    SCOPED_TRACE(c.what);
    FakeFilesController fake;
    fake.Controller().databaseLoaded = true;
    SyncFileEntry* folder = fake.AddFolder("a");
    for (int i = 0; i < 9000; ++i) fake.AddFile("a/" + Name("f", i), 1, 1700000000);
    fake.AddFile("z", 1, 1700000000);
    RecordingScan scan(
        std::shared_ptr<SyncFilesController>(std::shared_ptr<void>(), &fake.Controller()), false);
    Pass();
    ASSERT_EQ(scan.visited.size(), 8192u);
    const std::string standing = scan.visited.back();
    SyncFileEntry* entry = fake.Controller().FindEntry(standing);
    ASSERT_NE(entry, nullptr);
    fake.Controller().GetTree().RemoveEntry(c.removeFolder ? folder : entry);
    RunToEnd(scan);
    ASSERT_TRUE(scan.IsFinished());
    const std::vector<std::string> after(scan.visited.begin() + 8192, scan.visited.end());
    if (c.removeFolder) {
      EXPECT_TRUE(after.empty());
      EXPECT_TRUE(capture_.Contains("Walk[FAKE:0001]: Folders changed under the walk, stopped"));
      continue;
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), "z") << "the walk went on to the end";
    for (const std::string& path : after) {
      EXPECT_NE(path, standing);
      EXPECT_NE(fake.Controller().FindEntry(path), nullptr) << path;
    }
  }
}

TEST_F(TreeScanTaskTest, RegisteredTasksLiveUntilPrunedAfterTheyFinish) {
  for (int i = 0; i < 9000; ++i) fake_.AddFile(Name("f", i), 1, 1700000000);
  std::weak_ptr<TreeScanTask> done = TreeScanTask::Register(
      std::make_unique<RecordingScan>(nullptr, false));
  std::weak_ptr<TreeScanTask> walking = TreeScanTask::Register(
      std::make_unique<RecordingScan>(Shared(), false));
  Pass();
  ASSERT_TRUE(done.lock()->IsFinished());
  ASSERT_FALSE(walking.lock()->IsFinished());
  TreeScanTask::PruneFinished();
  EXPECT_TRUE(done.expired());
  ASSERT_FALSE(walking.expired()) << "a running walk is never pruned";
  Pass();
  ASSERT_TRUE(walking.lock()->IsFinished());
  TreeScanTask::PruneFinished();
  EXPECT_TRUE(walking.expired());
}

// A finished task waits in the list for a later prune, which an agent that
// stops first never runs: meanwhile it holds no reference to the controller,
// whose end the shutdown waits for.
TEST_F(TreeScanTaskTest, AFinishedWalkHoldsNoReferenceToItsController) {
  for (int i = 0; i < 9000; ++i) fake_.AddFile(Name("f", i), 1, 1700000000);
  const std::shared_ptr<int> owner = std::make_shared<int>(0);
  std::weak_ptr<TreeScanTask> walk = TreeScanTask::Register(std::make_unique<RecordingScan>(
      std::shared_ptr<SyncFilesController>(owner, &fake_.Controller()), false));
  Pass();
  ASSERT_FALSE(walk.lock()->IsFinished());
  EXPECT_EQ(owner.use_count(), 2) << "a walking task holds its controller";
  Pass();
  ASSERT_TRUE(walk.lock()->IsFinished());
  EXPECT_EQ(owner.use_count(), 1) << "the finished task, not yet pruned, still holds it";
  TreeScanTask::PruneFinished();
  EXPECT_TRUE(walk.expired());
}

}  // namespace
