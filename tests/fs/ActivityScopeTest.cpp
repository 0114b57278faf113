/*
 * Checks that an open scope appears as a job of its monitor and in a count of open scopes, and
 * that closing it undoes both. The tests move a fake clock, run the per-second check by hand and
 * then ask the monitor which jobs are stuck. The fixture's helpers hold the core lock while they
 * read reports or run that check, whereas the plain counters are read without it.
 */
#include "fs/ActivityScope.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/FakeMonotonicSeconds.h"

namespace {

class ActivityScopeTest : public testing::Test {
 protected:
  std::string Report() {
    ScopedCoreLock coreLock;
    return monitor_->GetApiReport().ToJson();
  }
  std::vector<std::string> Stuck() {
    ScopedCoreLock coreLock;
    return monitor_->GetStuckJobs();
  }
  static void CheckOpenScopes() {
    ScopedCoreLock coreLock;
    ActivityScope::CheckOpenScopes();
  }

  // Declared before the monitor, so the fake time is in place when the monitor is built and is
  // still there when it is destroyed.
  FakeMonotonicSeconds clock_;
  std::shared_ptr<JobActivityMonitor> monitor_ = std::make_shared<JobActivityMonitor>(300, false);
};

TEST_F(ActivityScopeTest, AnOpenScopeIsARunningJobOfItsMonitorUntilItCloses) {
  // The count is static and includes scopes without a monitor, so the test compares with its
  // starting value instead of zero.
  const size_t before = ActivityScope::GetOpenCount();
  {
    ActivityScope scope(13, monitor_, "loaded 0 files", true);
    EXPECT_EQ(ActivityScope::GetOpenCount(), before + 1);
    EXPECT_EQ(monitor_->GetPendingCount(13), 0);
    EXPECT_EQ(monitor_->GetActiveCount(13), 1) << "it forces monitoring of itself";
    scope.SetText("loaded 8192 files");
    EXPECT_EQ(Report(), "{\"active\":{\"loading\":[\"loaded 8192 files\"]}}");
  }
  EXPECT_EQ(ActivityScope::GetOpenCount(), before);
  EXPECT_EQ(monitor_->GetActiveCount(13), 0);
  EXPECT_EQ(monitor_->GetFinishedCount(13), 1);
}

TEST_F(ActivityScopeTest, ThePerSecondCheckFindsAScopeWithoutProgressAndLetsItGoOnceItProgresses) {
  auto scope = std::make_unique<ActivityScope>(11, monitor_, "Write a/b");
  // Another thread's scope, without progress and not busy: never stuck.
  std::unique_ptr<ActivityScope> waiting;
  // The join makes the pointer written by the thread visible here; the scope then outlives the
  // thread that opened it.
  std::thread([&] {
    waiting = std::make_unique<ActivityScope>(3, monitor_, "merge");
    waiting->SetBusy(false);
  }).join();
  // The same 300 that the monitor was built with: reaching it exactly is enough for the busy scope
  // to be stuck.
  clock_.Advance(300);
  CheckOpenScopes();
  EXPECT_EQ(Stuck(), std::vector<std::string>{"Processing file attributes: Write a/b"});
  scope->Touch();
  CheckOpenScopes();
  EXPECT_TRUE(Stuck().empty());
  {
    ScopedCoreLock coreLock;
    // Being no longer stuck does not clear the long-running mark. It stays until the scope closes,
    // and the scope that was never stuck has one too.
    EXPECT_TRUE(monitor_->HasLongRunningJobs(11));
    EXPECT_TRUE(monitor_->HasLongRunningJobs(3));
    // Closed where the core lock is held: their marks go at once.
    waiting.reset();
    scope.reset();
    EXPECT_FALSE(monitor_->HasLongRunningJobs(3));
    EXPECT_FALSE(monitor_->HasLongRunningJobs(11));
  }
}

TEST_F(ActivityScopeTest, AScopeWithoutAMonitorIsOnlyRegistered) {
  const size_t before = ActivityScope::GetOpenCount();
  ArchiveActivityScope scope("/srv/folder/a.txt");
  EXPECT_EQ(scope.GetDescription(), "Moving /srv/folder/a.txt to Archive");
  EXPECT_EQ(scope.GetActivity(), 12);
  EXPECT_EQ(ActivityScope::GetOpenCount(), before + 1);
  // Twice the time that made a monitored scope stuck, so the check meets an old scope whose
  // monitor is null.
  clock_.Advance(600);
  CheckOpenScopes();
  EXPECT_EQ(scope.GetActivityMonitor(), nullptr);
}

// A kind outside 0 to 2 is reported and moves into the archive.
TEST_F(ActivityScopeTest, ArchiveScopesSayWhichWayTheFileMoves) {
  const struct {
    int32_t kind;
    const char* text;
  } cases[] = {
      {0, "Moving /srv/f to Archive"},
      {1, "Restoring /srv/f from Archive"},
      {2, "Scanning and cleaning Archive: found files 0, removed files 0"},
      {7, "Moving /srv/f to Archive"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.kind);
    const std::unique_ptr<ArchiveActivityScope> scope =
        MakeArchiveActivityScope(test.kind, {}, "/srv/f");
    EXPECT_EQ(scope->GetDescription(), test.text);
    EXPECT_EQ(scope->GetActivity(), 12);
  }
}

}  // namespace
