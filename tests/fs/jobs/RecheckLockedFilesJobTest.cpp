#include "fs/jobs/RecheckLockedFilesJob.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "core/TransferError.h"
#include "fs/ControllerConfigFixture.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncMutexFile.h"
#include "fs/jobs/CheckMutexJob.h"
#include "fs/jobs/InitFilesControllerJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

// A file that carried a lock error is looked at again on the local storage:
// missing or openable, it loses both lock kinds and the folder's count of
// entries in error; its entry gone before the job completes, nothing is
// read of it.
TEST(RecheckLockedFilesJobTest, AFileThatOpensOrIsGoneLosesItsLockErrors) {
  struct Case {
    const char* what;
    bool onDisk;
    bool removeEntry;
  };
  for (const Case& c : {Case{"gone from disk", false, false}, Case{"opens", true, false},
                        Case{"entry removed meanwhile", true, true}}) {
    SCOPED_TRACE(c.what);
    ScopedCoreLock coreLock;
    LogCapture log(0xFFFFFFFF);
    FakeFilesController fake;
    fake.Share().bridge = FSBridge::CreateDefault(0).Get();
    SyncFileEntry* entry = fake.AddFile("locked.txt", 5, 1700000000);
    if (c.onDisk) fake.WriteFile("locked.txt", "bytes", 1700000000);
    ASSERT_TRUE(fake.Controller().AddEntryFSError(
        entry, SyncFileEntry::MakeFSError(RecheckLockedFilesJob::kDeniedKind, fake.Share(),
                                          ErrorInfo::FromSystemError(EACCES))));
    ASSERT_EQ(fake.Controller().entriesWithErrors, 1u);
    ASSERT_TRUE(RecheckLockedFilesJob::ShouldScanEntry(*entry));

    RecheckLockedFilesJob job(fake.Controller(), entry);
    EXPECT_EQ(job.GetNextStep(fake.Controller()), BaseEntryJob::PERFORM_DISK);
    ASSERT_TRUE(job.Perform(fake.Controller()));
    EXPECT_EQ(job.GetResult().system_error, 0);
    if (c.removeEntry) fake.Controller().GetTree().RemoveEntry(entry);
    ASSERT_TRUE(job.Complete(fake.Controller()));
    EXPECT_TRUE(log.Contains("FC[FAKE:0001]: finished RecheckLockedFilesJob \"" +
                             fake.Folder().Path() + "/locked.txt\""));
    if (c.removeEntry) continue;
    EXPECT_FALSE(entry->HasFSErrorOfKind(RecheckLockedFilesJob::kDeniedKind));
    EXPECT_FALSE(entry->HasFSErrorOfKind(RecheckLockedFilesJob::kLockedKind));
    EXPECT_FALSE(RecheckLockedFilesJob::ShouldScanEntry(*entry));
    EXPECT_EQ(fake.Controller().entriesWithErrors, 0u) << "the folder still counts it in error";
  }
}

// A mutex file gone before the check ran fails it: the task is armed again
// ("check failed") and the job leaves its task once destroyed.
TEST(CheckMutexJobTest, AMutexFileGoneFailsTheCheckAndArmsItAgain) {
  ScopedCoreLock coreLock;
  LogCapture log(0xFFFFFFFF);
  FakeFilesController fake;
  ScheduledJob owner([] { return 15; }, [] {}, "CheckMutex");
  {
    CheckMutexJob job(fake.Controller(), std::weak_ptr<SyncMutexFile>(), owner);
    EXPECT_EQ(owner.GetActiveWorkers(), 1u);
    ASSERT_TRUE(job.Perform(fake.Controller()));
    EXPECT_EQ(job.GetError(), SE_UNKNOWN_ERROR);
    ASSERT_TRUE(job.Complete(fake.Controller()));
    EXPECT_TRUE(owner.GetTask().IsArmed());
  }
  EXPECT_EQ(owner.GetActiveWorkers(), 0u);
}

// An object store's prefix that is not there yet (the service refused the
// agent until its credentials came): a cloud folder that holds no entry has
// its root made by the check, which then passes; with entries, or on a local
// drive, a missing root is removed storage and the check fails.
class CloudLikeRootBridge : public FSBridgeImpl {
 public:
  explicit CloudLikeRootBridge(bool folders) : folders_(folders) {}
  bool IsCloud() const override { return true; }
  bool SupportsFolders() const override { return folders_; }

 private:
  bool folders_;
};

TEST(CheckMutexJobTest, AnEmptyCloudFolderGetsItsMissingRootMade) {
  struct Case {
    const char* what;
    bool cloud;
    bool folders;  // the storage has real folders: the mutex files are used
    bool withEntry;
    bool made;
  };
  for (const Case& c : {Case{"empty object store folder", true, false, false, true},
                        Case{"empty cloud folder with real folders", true, true, false, true},
                        Case{"cloud folder with an entry", true, false, true, false},
                        Case{"local folder", false, true, false, false}}) {
    SCOPED_TRACE(c.what);
    ScopedCoreLock coreLock;
    LogCapture log(0xFFFFFFFF);
    FakeFilesController fake;
    // Every check runs, however soon after the last.
    fake.Set(TransferSettings::kMutexFileCheckInterval, "-1");
    if (c.withEntry) fake.AddFile("kept.txt", 5, 1700000000, 'h', false);
    const std::string root = fake.Controller().GetFolderRootPath();
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    const FSBridge bridge = c.cloud ? FSBridge(std::make_shared<CloudLikeRootBridge>(c.folders))
                                    : FSBridge::CreateDefault(0);
    fake.Share().serviceFolderPath = root + "/.sync";
    const std::string prefs = fake.Controller().GetPrefsFolderPath();
    fake.Share().bridge = bridge.Get();
    auto mutexFile = std::make_shared<SyncMutexFile>(
        fake.Controller().settings, root, prefs, bridge, ByteVector("share", 5), 1,
        false, std::weak_ptr<ErrorHandler>(), ".0001", std::nullopt, false, false);
    ScheduledJob owner([] { return 15; }, [] {}, "CheckMutex");
    CheckMutexJob job(fake.Controller(), mutexFile, owner);
    ASSERT_TRUE(job.Perform(fake.Controller()));
    struct stat info {};
    EXPECT_EQ(stat(root.c_str(), &info) == 0, c.made);
    EXPECT_EQ(stat(prefs.c_str(), &info) == 0, c.made) << prefs;
    EXPECT_EQ(job.GetError(), c.made ? SE_NO_ERROR : SE_FS_NO_FOLDER);
    ASSERT_TRUE(job.Complete(fake.Controller()));
    mkdir(root.c_str(), 0700);
  }
}

// A check that passes ends the error of folders that could not be made when
// the controller started (a service that refused the agent until its
// credentials came, then let it make them); one that fails leaves it.
TEST(CheckMutexJobTest, APassingCheckEndsTheFoldersMissingAtTheStart) {
  for (const bool passes : {true, false}) {
    SCOPED_TRACE(passes ? "passes" : "fails");
    ScopedCoreLock coreLock;
    LogCapture log(0xFFFFFFFF);
    FakeFilesController fake;
    fake.Set(TransferSettings::kMutexFileCheckInterval, "-1");
    const auto handler = std::make_shared<RecordingHandler>();
    fake.Controller().folderState = handler;
    const FSBridge bridge = FSBridge::CreateDefault(0);
    fake.Share().bridge = bridge.Get();
    const std::string root = fake.Controller().GetFolderRootPath();
    fake.Share().serviceFolderPath = root + "/.sync";
    const std::string prefs = fake.Controller().GetPrefsFolderPath();
    ASSERT_EQ(system(("mkdir -p '" + prefs + "'").c_str()), 0);
    std::shared_ptr<SyncMutexFile> mutexFile;
    if (passes) {
      mutexFile = std::make_shared<SyncMutexFile>(
          fake.Controller().settings, root, prefs, bridge, ByteVector("share", 5), 1, false,
          std::weak_ptr<ErrorHandler>(), ".0001", std::nullopt, false, false);
    }
    ScheduledJob owner([] { return 15; }, [] {}, "CheckMutex");
    CheckMutexJob job(fake.Controller(), mutexFile, owner);
    ASSERT_TRUE(job.Perform(fake.Controller()));
    EXPECT_EQ(job.GetError() == SE_NO_ERROR, passes);
    ASSERT_TRUE(job.Complete(fake.Controller()));
    const std::string cleared = "clear " + std::to_string(InitFilesControllerJob::kNoFolderScope) +
                                " " + std::to_string(SE_FS_NO_FOLDER);
    const std::vector<std::string> events = handler->Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), cleared), passes ? 1 : 0);
  }
}

// A cloud storage with real folders that refuses to make any, for the
// reason given last; with infoRefused it refuses to tell whether a path is
// there too (answered from a path through a link loop: an error that is no
// "not found").
class RefusingFoldersBridge final : public CloudLikeRootBridge {
 public:
  explicit RefusingFoldersBridge(std::string loop)
      : CloudLikeRootBridge(true), loop_(std::move(loop)) {}
  bool CreateDirectory(const std::string&, ErrorInfo* error) const override {
    if (error != nullptr) *error = refusal;
    return false;
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    return CloudLikeRootBridge::CreateFileInfo(infoRefused ? loop_ : path, flags);
  }

  ErrorInfo refusal;
  bool infoRefused = false;

 private:
  std::string loop_;
};

// What reached the folder state, with each error's description; the
// folders' error stands from the first report of it until it is cleared.
class DescribingHandler final : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    const auto transferError = error->AsTransferError();
    if (transferError->GetScope() == InitFilesControllerJob::kNoFolderScope) {
      standing = transferError->GetCode();
    }
    events.push_back("error " + std::to_string(transferError->GetScope()) + ": " +
                     transferError->GetDescription());
  }
  void ClearError(int32_t scope, SYNC_ERROR) override {
    if (scope == InitFilesControllerJob::kNoFolderScope) standing = SE_NO_ERROR;
    events.push_back("clear " + std::to_string(scope));
  }
  void ClearTransferErrors(int32_t) override {}
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t scope) const override {
    return scope == InitFilesControllerJob::kNoFolderScope ? standing : SE_NO_ERROR;
  }

  SYNC_ERROR standing = SE_NO_ERROR;
  std::vector<std::string> events;
};

// The start's error that the folders could not be made (credentials
// missing) keeps describing the present cause while a check still cannot
// make them (the service refusing the credentials given since); with no such
// error standing, a check that cannot make them reports none of its own.
TEST(CheckMutexJobTest, TheFoldersErrorDescribesThePresentCause) {
  for (const bool standing : {true, false}) {
    SCOPED_TRACE(standing ? "standing" : "none standing");
    ScopedCoreLock coreLock;
    LogCapture log(0xFFFFFFFF);
    FakeFilesController fake;
    fake.Set(TransferSettings::kMutexFileCheckInterval, "-1");
    const auto handler = std::make_shared<DescribingHandler>();
    fake.Controller().folderState = handler;
    const std::string root = fake.Controller().GetFolderRootPath();
    ASSERT_EQ(system(("rm -rf '" + root + "'").c_str()), 0);
    const TempFolder links;
    ASSERT_EQ(symlink("loop", (links / "loop").c_str()), 0);
    const auto bridge = std::make_shared<RefusingFoldersBridge>(links / "loop/x");
    fake.Share().serviceFolderPath = root + "/.sync";
    const std::string prefs = fake.Controller().GetPrefsFolderPath();
    fake.Share().bridge = bridge;
    const ErrorInfo missing(SE_FS_CLOUD_ERROR, "Invalid credentials");
    const std::string atStart = InitFilesControllerJob::PrefsFolderFailure(prefs, missing);
    if (standing) {
      handler->HandleTransferError(std::make_shared<TransferError>(
          InitFilesControllerJob::kNoFolderScope, SE_FS_NO_FOLDER, atStart));
    }
    auto mutexFile = std::make_shared<SyncMutexFile>(
        fake.Controller().settings, root, prefs, FSBridge(bridge), ByteVector("share", 5), 1, false,
        std::weak_ptr<ErrorHandler>(), ".0001", std::nullopt, false, false);
    ScheduledJob owner([] { return 15; }, [] {}, "CheckMutex");
    // Each check: the credentials still missing, then a storage that
    // refuses to list the folder, then refused creates twice.
    struct Step {
      bool infoRefused;
      ErrorInfo refusal;
    };
    ErrorInfo refused(SE_FS_CLOUD_ERROR, "Invalid client secret");
    refused.http_code = 401;
    const Step steps[] = {{false, missing}, {true, refused}, {false, refused}, {false, refused}};
    std::vector<std::string> described;
    for (const Step& step : steps) {
      bridge->refusal = step.refusal;
      bridge->infoRefused = step.infoRefused;
      const ErrorInfo cause =
          step.infoRefused ? bridge->CreateFileInfo(root, 0).GetError() : step.refusal;
      ASSERT_TRUE(cause.IsError());
      described.push_back(InitFilesControllerJob::PrefsFolderFailure(prefs, cause));
      CheckMutexJob job(fake.Controller(), mutexFile, owner);
      ASSERT_TRUE(job.Perform(fake.Controller()));
      EXPECT_NE(job.GetError(), SE_NO_ERROR);
      ASSERT_TRUE(job.Complete(fake.Controller()));
    }
    const std::string scope = std::to_string(InitFilesControllerJob::kNoFolderScope);
    std::vector<std::string> folderErrors;
    for (const std::string& event : handler->events) {
      if (event.rfind("error " + scope + ":", 0) == 0 || event == "clear " + scope) {
        folderErrors.push_back(event);
      }
    }
    std::vector<std::string> expected;
    if (standing) {
      // Every check reports the present cause, which the folder state takes
      // as the standing error's new text (the same text again changes
      // nothing there).
      expected.push_back("error " + scope + ": " + atStart);
      for (const std::string& text : described) expected.push_back("error " + scope + ": " + text);
    }
    EXPECT_EQ(folderErrors, expected);
    EXPECT_EQ(handler->standing, standing ? SE_FS_NO_FOLDER : SE_NO_ERROR);
    mkdir(root.c_str(), 0700);
  }
}

}  // namespace
