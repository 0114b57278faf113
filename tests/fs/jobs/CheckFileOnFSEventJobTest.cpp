#include "fs/jobs/CheckFileOnFSEventJob.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "fs/FSEvent.h"
#include "fs/MutexTestBridge.h"
#include "fs/NewEntryRecord.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncMutexFile.h"
#include "fs/jobs/CheckFileForFullIndexingJob.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "util/linux/FileTimes.h"

namespace {

constexpr int64_t kKnownMTime = 1700000000;

FakeFilesController::Options Recording(bool runJobs) {
  FakeFilesController::Options options;
  options.recording = true;
  options.runJobs = runJobs;
  return options;
}

// An entry for path as a scan would have taken it from the disk now.
SyncFileEntry* Known(FakeFilesController& fake, const std::string& path) {
  NewEntryRecord record = fake.Record(path, 'h');
  record.local->SetFileId(record.Info().GetFileId());
  SyncFileEntry* entry = fake.Controller().AddLocalEntry(record);
  fake.Recording().ClearRequests();
  return entry;
}

FSEvent EventFor(FakeFilesController& fake, const std::string& path) {
  FSEvent event;
  event.InitFromPath(fake.Controller(), fake.Folder() / path);
  return event;
}

FSEventCheckParams ChangeReport() {
  FSEventCheckParams params;
  params.forceJob = true;
  params.selfRepost = true;
  params.checkMutexOnRemoval = true;
  params.context.pendingMark = true;
  params.context.posted = true;
  return params;
}

// Change reports checked on the folder's disk pool and decided on the core
// thread.
class CheckOnPoolsTest : public ::testing::Test {
 public:
  CheckOnPoolsTest() { fake_.Install(); }

  // Reports path changed and waits until its check and what followed ended.
  void Report(const std::string& path) {
    {
      ScopedCoreLock lock;
      fake_.Controller().NotifyFileChanged(fake_.Folder() / path, true);
    }
    ASSERT_TRUE(pools_.WaitIdle());
  }
  uint32_t StateOf(const std::string& path) {
    ScopedCoreLock lock;
    SyncFileEntry* entry = fake_.Find(path);
    return entry != nullptr ? entry->GetState() : SyncFileEntry::kStateInvalid;
  }
  void MakeKnown(const std::string& path, const std::string& bytes) {
    if (bytes.empty()) {
      ASSERT_EQ(0, mkdir((fake_.Folder() / path).c_str(), 0755));
    } else {
      fake_.WriteFile(path, bytes, kKnownMTime);
    }
    ScopedCoreLock lock;
    Known(fake_, path);
  }

  FakeFilesController fake_{Recording(true)};
  ControllerOnPools pools_{fake_.Shared()};
  LogCapture log_{0xFFFFFFFF};
};

TEST_F(CheckOnPoolsTest, ChangesReportedThroughEventsEndInTheirDecisions) {
  struct Case {
    const char* name;
    std::function<void(CheckOnPoolsTest&)> change;
    const char* path;
    std::vector<std::string> requests;
    // The entry's state afterwards; kStateInvalid for none.
    uint32_t state;
  };
  const std::vector<Case> cases = {
      {"new file",
       [](CheckOnPoolsTest& t) { t.fake_.WriteFile("new.txt", "abc", kKnownMTime); },
       "new.txt",
       {"new:new.txt"},
       SyncFileEntry::kStateInvalid},
      // The name is judged by the new-entry job, which refuses it; the event
      // itself makes no entry.
      {"name that is not UTF-8",
       [](CheckOnPoolsTest& t) { t.fake_.WriteFile("bad\xff.txt", "abc", kKnownMTime); },
       "bad\xff.txt",
       {"new:bad\xff.txt"},
       SyncFileEntry::kStateInvalid},
      {"unchanged file",
       [](CheckOnPoolsTest& t) { t.MakeKnown("same.txt", "abc"); },
       "same.txt",
       {"streams:same.txt"},
       SyncFileEntry::kStateCreated},
      {"changed content",
       [](CheckOnPoolsTest& t) {
         t.MakeKnown("edit.txt", "abc");
         t.fake_.WriteFile("edit.txt", "other content", kKnownMTime + 60);
       },
       "edit.txt",
       {"new:edit.txt"},
       SyncFileEntry::kStateCreated},
      {"modification time only",
       [](CheckOnPoolsTest& t) {
         t.MakeKnown("touched.txt", "abc");
         FileTimes::SetTimes((t.fake_.Folder() / "touched.txt").c_str(), kKnownMTime + 60, true);
       },
       "touched.txt",
       {"new:touched.txt"},
       SyncFileEntry::kStateCreated},
      {"removed file",
       [](CheckOnPoolsTest& t) {
         t.MakeKnown("gone.txt", "abc");
         ASSERT_EQ(0, unlink((t.fake_.Folder() / "gone.txt").c_str()));
       },
       "gone.txt",
       {},
       SyncFileEntry::kStateDeleted},
      {"removed folder",
       [](CheckOnPoolsTest& t) {
         t.MakeKnown("dir", "");
         t.MakeKnown("dir/inner.txt", "abc");
         ASSERT_EQ(0, unlink((t.fake_.Folder() / "dir/inner.txt").c_str()));
         ASSERT_EQ(0, rmdir((t.fake_.Folder() / "dir").c_str()));
       },
       "dir",
       {},
       SyncFileEntry::kStateDeleted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.change(*this);
    fake_.Recording().ClearRequests();
    Report(c.path);
    EXPECT_EQ(c.requests, fake_.Recording().Requests());
    EXPECT_EQ(c.state, StateOf(c.path));
  }
  EXPECT_EQ(SyncFileEntry::kStateDeleted, StateOf("dir/inner.txt"));
  EXPECT_EQ(1u, fake_.Listener().Count("deleted:gone.txt"));
  ScopedCoreLock lock;
  EXPECT_EQ(0, fake_.Controller().pendingKnownFSEventChecks);
}

// A parent that changed on disk since its entry was taken gets the event:
// the path itself is not looked at.
TEST_F(CheckOnPoolsTest, AChangedParentTakesTheEvent) {
  MakeKnown("dir", "");
  MakeKnown("dir/a.txt", "abc");
  ASSERT_EQ(0, unlink((fake_.Folder() / "dir/a.txt").c_str()));
  ASSERT_EQ(0, rmdir((fake_.Folder() / "dir").c_str()));
  fake_.WriteFile("dir", "now a file", kKnownMTime + 60);
  Report("dir/a.txt");
  EXPECT_TRUE(log_.Contains("FC[FAKE:0001]: got fs event for path \"" +
                            (fake_.Folder() / "dir/a.txt") +
                            "\", but its parent has been changed ("));
  EXPECT_EQ(std::vector<std::string>{"new:dir"}, fake_.Recording().Requests());
}

class CheckJobTest : public ::testing::Test {
 public:
  CheckJobTest() { fake_.Install(); }

  FakeFilesController fake_{Recording(false)};
  LogCapture log_{0xFFFFFFFF};
};

// The disk step reads the parent only while it is still the entry the check
// was made for: once the parent left the tree (its memory turned into a
// stub) the step does not look at it, though the folder changed on disk.
TEST_F(CheckJobTest, TheDiskStepHoldsTheParentByWeakReference) {
  ASSERT_EQ(0, mkdir((fake_.Folder() / "dir").c_str(), 0755));
  fake_.WriteFile("dir/a.txt", "abc", kKnownMTime);
  std::unique_ptr<CheckFileOnFSEventJob> job;
  SyncFilesController& controller = fake_.Controller();
  {
    ScopedCoreLock lock;
    Known(fake_, "dir");
    Known(fake_, "dir/a.txt");
    job = std::make_unique<CheckFileOnFSEventJob>(controller, EventFor(fake_, "dir/a.txt"),
                                                  ChangeReport());
    ASSERT_EQ(BaseEntryJob::PERFORM_DISK, job->GetNextStep(controller));
    // The folder changes on disk and leaves the tree before the disk step.
    FileTimes::SetTimes((fake_.Folder() / "dir").c_str(), kKnownMTime + 600, true);
    controller.RemoveEntryFromTree(fake_.Find("dir"));
  }
  ASSERT_TRUE(job->Perform(controller));
  EXPECT_FALSE(log_.Contains("but its parent has been changed"));
  ScopedCoreLock lock;
  EXPECT_TRUE(job->Complete(controller));
  // The path itself is decided as the tree stands now.
  EXPECT_EQ(std::vector<std::string>{"new:dir/a.txt"}, fake_.Recording().Requests());
  job.reset();
  EXPECT_EQ(0, controller.pendingKnownFSEventChecks);
}

// A vanished top-level path counts as removed only once the folder's drive
// answered: with the drive test failing nothing is decided.
TEST_F(CheckJobTest, AVanishedPathWaitsForTheDriveTest) {
  SyncFilesController& controller = fake_.Controller();
  const std::string prefs = fake_.Folder() / ".sync";
  ASSERT_EQ(0, mkdir(prefs.c_str(), 0700));
  auto bridge = std::make_shared<MutexTestBridge>();
  controller.mutexFile = std::make_shared<SyncMutexFile>(
      controller.settings, fake_.Folder().Path(), prefs, FSBridge(bridge), ByteVector("share", 5),
      1, false, std::weak_ptr<ErrorHandler>(), ".0001", std::nullopt, true, false);
  FSEventCheckParams params;
  params.checkMutexOnRemoval = true;
  for (const bool driveAnswers : {false, true}) {
    SCOPED_TRACE(driveAnswers);
    bridge->faults.open = driveAnswers ? 0 : EIO;
    log_.Clear();
    CheckFileOnFSEventJob job(controller, EventFor(fake_, "gone.txt"), params);
    {
      ScopedCoreLock lock;
      ASSERT_EQ(BaseEntryJob::PERFORM_DISK, job.GetNextStep(controller));
    }
    ASSERT_TRUE(job.Perform(controller));
    ScopedCoreLock lock;
    ASSERT_TRUE(job.Complete(controller));
    EXPECT_EQ(!driveAnswers,
              log_.Contains("FC[FAKE:0001]: Failed to check mutex file for removal for \"" +
                            (fake_.Folder() / "gone.txt") + "\""));
    EXPECT_EQ(driveAnswers, log_.Contains("fs event for entry \"" + (fake_.Folder() / "gone.txt")));
  }
}

// What the completion does with the path a file may have moved to.
TEST_F(CheckJobTest, RenameTargets) {
  fake_.WriteFile("a.txt", "abc", kKnownMTime);
  fake_.WriteFile("b.txt", "abc", kKnownMTime);
  struct Case {
    const char* name;
    std::string target;
    const char* logged;
    std::vector<std::string> requests;
  };
  const std::vector<Case> cases = {
      {"same path",
       fake_.Folder() / "a.txt",
       "Will ignore rename into the same path for file",
       {"new:a.txt"}},
      {"outside the folder",
       "/proc/self/status",
       "Will ignore rename outside of shared folder for file",
       {"new:a.txt"}},
      {"both there", fake_.Folder() / "b.txt", nullptr, {"new:a.txt", "new:b.txt"}},
  };
  SyncFilesController& controller = fake_.Controller();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Recording().ClearRequests();
    log_.Clear();
    CheckFileOnFSEventJob job(controller, EventFor(fake_, "a.txt"),
                              SyncFileInfo::CreateLocal(c.target), FSEventCheckParams());
    {
      ScopedCoreLock lock;
      ASSERT_EQ(BaseEntryJob::PERFORM_DISK, job.GetNextStep(controller));
    }
    ASSERT_TRUE(job.Perform(controller));
    ScopedCoreLock lock;
    ASSERT_TRUE(job.Complete(controller));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.Contains(std::string("FC[FAKE:0001]: ") + c.logged + " \"" +
                                (fake_.Folder() / "a.txt") + "\""));
    }
    EXPECT_EQ(c.requests, fake_.Recording().Requests());
  }
}

// One check per known path: a second one is born invalid; the count of
// change reports and the pending mark live as long as the check.
TEST_F(CheckJobTest, OneCheckHoldsAKnownPath) {
  fake_.WriteFile("a.txt", "abc", kKnownMTime);
  ScopedCoreLock lock;
  SyncFileEntry* entry = Known(fake_, "a.txt");
  SyncFilesController& controller = fake_.Controller();
  entry->SetPendingFSEvent(true);
  auto first =
      std::make_unique<CheckFileOnFSEventJob>(controller, EventFor(fake_, "a.txt"), ChangeReport());
  auto second =
      std::make_unique<CheckFileOnFSEventJob>(controller, EventFor(fake_, "a.txt"), ChangeReport());
  EXPECT_TRUE(first->IsValid());
  EXPECT_FALSE(second->IsValid());
  EXPECT_EQ(2, controller.pendingKnownFSEventChecks);
  second.reset();
  EXPECT_TRUE(controller.GetJobTree().HasFlags(PathVector::FromString("a.txt", '/'), 2));
  first.reset();
  EXPECT_FALSE(controller.GetJobTree().HasFlags(PathVector::FromString("a.txt", '/'), 2));
  EXPECT_EQ(0, controller.pendingKnownFSEventChecks);
  EXPECT_FALSE(entry->HasFlag(2, SyncFileEntry::kPendingFSEvent));
}

// A check whose entry left its path before it started gives its mark back
// and is posted again for the path.
TEST_F(CheckJobTest, AnOutdatedCheckIsPostedAgain) {
  fake_.WriteFile("a.txt", "abc", kKnownMTime);
  ScopedCoreLock lock;
  SyncFilesController& controller = fake_.Controller();
  Known(fake_, "a.txt");
  auto job =
      std::make_unique<CheckFileOnFSEventJob>(controller, EventFor(fake_, "a.txt"), ChangeReport());
  controller.RemoveEntryFromTree(fake_.Find("a.txt"));
  QueueJobParams now;
  now.runNow = true;
  controller.QueueJob(15, std::move(job), now);
  EXPECT_TRUE(
      log_.Contains("FC[FAKE:0001]: Entry job \"CheckFileOnFSEventJob\" for path \"a.txt\" is "
                    "outdated, skip"));
  EXPECT_FALSE(controller.GetJobTree().HasFlags(PathVector::FromString("a.txt", '/'), 2));
  EXPECT_EQ(1u, fake_.CountJobs("CheckFileOnFSEventJob"));
}

TEST_F(CheckJobTest, QueueClasses) {
  struct Case {
    bool changed;
    bool explicitPriority;
    bool initialPeriodic;
    FCPriority expected;
  };
  const Case cases[] = {
      {false, false, false, 2}, {true, false, false, 3}, {true, false, true, 0},
      {false, true, false, 5},  {false, true, true, 5},
  };
  fake_.WriteFile("a.txt", "abc", kKnownMTime);
  ScopedCoreLock lock;
  SyncFilesController& controller = fake_.Controller();
  for (const Case& c : cases) {
    FSEventCheckParams params;
    params.context.pendingMark = c.changed;
    params.context.hasExplicitPriority = c.explicitPriority;
    params.context.explicitPriority = 4;
    controller.initialPeriodic = c.initialPeriodic;
    // A path without entry: no mark, so the cases do not collide.
    CheckFileOnFSEventJob job(controller, EventFor(fake_, "a.txt"), params);
    EXPECT_EQ(c.expected, job.GetPriority())
        << c.changed << c.explicitPriority << c.initialPeriodic;
    CheckFileForFullIndexingJob full(controller, EventFor(fake_, "a.txt"), params);
    EXPECT_EQ(0u, full.GetPriority());
  }
  controller.initialPeriodic = false;
  SyncFileEntry* entry = Known(fake_, "a.txt");
  controller.QueueFullIndexCheck(entry);
  EXPECT_EQ(1u, fake_.CountJobs("CheckFileForFullIndexingJob"));
  EXPECT_EQ(1u, controller.GetCounter(0));
}

}  // namespace
