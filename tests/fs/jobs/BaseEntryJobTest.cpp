#include "fs/jobs/BaseEntryJob.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/FSBridgeImplFaulty.h"
#include "fs/jobs/BaseEntryMessage.h"
#include "fs/jobs/UniqueBaseEntryMessage.h"
#include "support/FakeFilesController.h"

namespace {

PathVector P(const char* text) {
  return PathVector::FromString(text, '/');
}

struct OutdatedCase {
  const char* what;
  // What happens to the job's entry a/x.txt before the test.
  const char* rename;  // new name, or null
  bool removed;
  bool caseInsensitive;
  bool withEntry;
  const char* path;
  bool pathJob;
  bool expected;
};

// The outdated test that Prepare runs when a job starts: a job is dropped
// when its entry is gone, no longer sits at its path (compared byte by byte,
// folded only on a case-insensitive storage), or when a job made for a path
// without entry finds one there now.
TEST(BaseEntryJobTest, OutdatedWhenTheEntryIsGoneMovedOrAppeared) {
  const OutdatedCase cases[] = {
      {"entry job, unchanged", nullptr, false, false, true, "a/x.txt", false, false},
      {"path job, unchanged", nullptr, false, false, true, "a/x.txt", true, false},
      {"renamed to a name of the same length", "y.txt", false, false, true, "a/x.txt", true, true},
      {"renamed, but an entry job follows its entry", "y.txt", false, false, true, "a/x.txt", false,
       false},
      {"renamed to a longer name", "xx.txt", false, false, true, "a/x.txt", true, true},
      {"entry gone", nullptr, true, false, true, "a/x.txt", false, true},
      {"no entry and still none at the path", nullptr, false, false, false, "a/new.txt", true,
       false},
      {"no entry, but the path has one now", nullptr, false, false, false, "a/x.txt", true, true},
      {"the folder root is never outdated", nullptr, true, false, true, "", true, false},
      {"the entry lies deeper than the path", nullptr, false, false, true, "x.txt", true, true},
      {"the path is longer than the entry's", nullptr, false, false, true, "b/a/x.txt", true, true},
      {"other case on a case-sensitive storage", nullptr, false, false, true, "A/X.txt", true,
       true},
      {"other case on a case-insensitive storage", nullptr, false, true, true, "A/X.txt", true,
       false},
  };
  for (const OutdatedCase& c : cases) {
    FakeFilesController fake;
    ScopedCoreLock lock;
    if (c.caseInsensitive) fake.Share().bridge = std::make_shared<FSBridgeImplFaulty>();
    SyncFileEntry* entry = fake.AddFile("a/x.txt", 10, 1700000000);
    FileEntryWeakPtr ref(c.withEntry ? entry : nullptr);
    if (c.rename != nullptr) {
      ASSERT_TRUE(entry->SetName(c.rename));
    }
    if (c.removed) entry->ResetIdentity();
    EXPECT_EQ(fake.Controller().IsEntryJobOutdated(ref, P(c.path), c.pathJob), c.expected)
        << c.what;
  }
}

class CountingJob : public BaseEntryJob {
 public:
  using BaseEntryJob::BaseEntryJob;
  void OnOutdated(SyncFilesController& /*controller*/) override { ++outdated; }
  int outdated = 0;
};

// Prepare marks the job prepared; an outdated one drops its entry and hears
// of it once. A prepared job gives its lock back when destroyed.
TEST(BaseEntryJobTest, PrepareDropsTheEntryOfAnOutdatedJob) {
  FakeFilesController fake;
  ScopedCoreLock lock;
  SyncFileEntry* entry = fake.AddFile("a/x.txt", 10, 1700000000);
  SyncFilesController& controller = fake.Controller();
  const uint64_t locked = controller.GetJobTree().GetLockCount();
  auto job = std::make_unique<CountingJob>(controller, entry);
  EXPECT_FALSE(job->IsPathJob());
  EXPECT_EQ(job->GetLockPath(), P("a/x.txt"));
  controller.GetJobTree().Lock(job->GetLockPath());
  job->SetLockedPath(job->GetLockPath());
  entry->ResetIdentity();
  EXPECT_FALSE(job->Prepare(nullptr));
  EXPECT_TRUE(job->IsPrepared());
  EXPECT_EQ(job->outdated, 1);
  EXPECT_TRUE(job->GetEntryRef().IsNull());
  job.reset();
  EXPECT_EQ(controller.GetJobTree().GetLockCount(), locked);
}

class NoteMessage : public BaseEntryMessage {
 public:
  using BaseEntryMessage::BaseEntryMessage;
  void Process(SyncFilesController& /*controller*/) override {}
};

class UniqueNote : public UniqueBaseEntryMessage {
 public:
  using UniqueBaseEntryMessage::UniqueBaseEntryMessage;
  void Process(SyncFilesController& /*controller*/) override {}
};

// Lock paths: a job for the controller alone locks the root; each message
// a path of its own; a unique message the root again.
TEST(BaseEntryJobTest, LockPathsOfJobsAndMessages) {
  FakeFilesController fake;
  ScopedCoreLock lock;
  SyncFilesController& controller = fake.Controller();
  BaseEntryJob alone(controller);
  EXPECT_TRUE(alone.IsPathJob());
  EXPECT_TRUE(alone.GetLockPath().IsEmpty());
  EXPECT_FALSE(controller.IsEntryJobOutdated(alone.GetEntryRef(), alone.GetPath(), true));

  NoteMessage first(controller);
  NoteMessage second(controller);
  EXPECT_EQ(first.GetLockPath().Size(), 2u);
  EXPECT_EQ(first.GetLockPath()[0], "messages_BFS@x!&js@J");
  EXPECT_NE(first.GetLockPath(), second.GetLockPath());
  EXPECT_EQ(first.GetPriority(), 5u);
  EXPECT_FALSE(first.CountsAsPending());

  UniqueNote unique(controller);
  EXPECT_TRUE(unique.GetLockPath().IsEmpty());
  EXPECT_EQ(unique.GetNextStep(controller), BaseEntryJob::SKIP);
}

TEST(BaseEntryJobTest, StepNames) {
  const std::pair<int32_t, const char*> cases[] = {
      {0, "UNKNOWN"},      {1, "SKIP"},     {2, "PERFORM"},
      {3, "PERFORM_DISK"}, {4, "COMPLETE"}, {5, "UNKNOWN"},
  };
  for (const auto& [step, name] : cases) EXPECT_STREQ(EntryJobStepName(step), name) << step;
}

}  // namespace
