/*
 * Checks the job that adds a file or folder from the local disk to the tree of a virtual
 * controller. The first fixture runs it on real pools: Add starts it on the core and waits until
 * all is idle, then the tests read the tree with Look and the listener's notices. LockedBridge
 * makes chosen files unreadable and records which paths were asked about. The second fixture runs
 * no jobs but calls GetNextStep, Perform and Complete by hand, so that a test can change the tree
 * or the queue between the steps.
 */
#include "fs/jobs/AddFileWithAbsolutePathFlatJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/IndexingFolder.h"
#include "util/linux/FileTimes.h"

namespace {

// The local storage, except that every path whose name holds "locked"
// cannot be read (EACCES, as for a file without read rights); every path
// asked about is noted.
class LockedBridge : public FSBridgeImpl {
 public:
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    // Noted before the lock test, so unreadable paths count as asked about too.
    Note(path);
    return IsLocked(path) ? Locked() : FSBridgeImpl::CreateFileInfo(path, flags);
  }
  SyncFileInfo CreateChildFileInfo(const std::string& name,
                                   const SyncFileInfo& parent) const override {
    // Joined to a full path, so that WasAsked finds a child in the same form as a path asked for
    // directly.
    Note(parent.GetPath() + "/" + name);
    return IsLocked(name) ? Locked() : FSBridgeImpl::CreateChildFileInfo(name, parent);
  }
  bool WasAsked(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(asked_.begin(), asked_.end(), path) != asked_.end();
  }

 private:
  // Matches any part of the given text. CreateFileInfo passes a whole path, so a folder with
  // \"locked\" in its name would count for what lies below it too; CreateChildFileInfo passes the
  // child's name only.
  static bool IsLocked(const std::string& path) { return path.find("locked") != std::string::npos; }
  static SyncFileInfo Locked() {
    SyncFileInfo info = SyncFileInfo::CreateEmpty();
    // The error travels inside the returned info, and its code 13 turns up again in the expected
    // \"Permission denied(13)\".
    info.SetError(ErrorInfo::FromSystemError(EACCES));
    return info;
  }
  void Note(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    asked_.push_back(path);
  }

  // Guards asked_, which jobs fill from pool threads while a test reads it. Both are mutable
  // because the overridden functions are const.
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// What the transfer job would hear: "failed:<path>:<message>",
// "skipped:<path>:<reason>", "scanned:<count>".
class FlatListener final : public IndexingListener {
 public:
  using IndexingListener::IndexingListener;
  void OnOperationFailed(const std::string& path, const ErrorInfo& error) override {
    notices.push_back("failed:" + path + ":" + error.message);
  }
  void OnFilesScanned(int64_t count) override {
    notices.push_back("scanned:" + std::to_string(count));
  }
};

std::shared_ptr<TransferSettings> SettingsRoot() {
  auto root = std::make_shared<TransferSettings>(nullptr);
  // The controller's settings have this object as their parent, so the defaults must be registered
  // here; a test then sets its own values lower down.
  TransferSettings::RegisterDefaults(*root);
  return root;
}

// A virtual controller on real pools (IndexingFolder) whose files come from
// the folder "data" of its temporary folder, read through LockedBridge.
class AddFileWithAbsolutePathFlatJobTest : public testing::Test {
 protected:
  AddFileWithAbsolutePathFlatJobTest() {
    // The listener is created and installed on the core, before a test can add anything.
    folder_.OnCore([this] {
      listener_ = std::make_unique<FlatListener>(folder_.Controller());
      folder_.Controller().SetListener(listener_.get());
    });
  }

  SyncFilesControllerVirtual& Virtual() {
    // The cast holds because the fixture's own initializer below makes a controller of exactly
    // this type.
    return static_cast<SyncFilesControllerVirtual&>(folder_.Controller());
  }
  std::string Data() const { return folder_.Folder() / "data"; }
  // All files get the same modification time unless a test gives another, so a rewritten file can
  // be told from an untouched one by its time as well.
  std::string Write(const std::string& name, uint64_t size, int64_t mtime = 1700000000) {
    return folder_.WriteFile("data/" + name, size, static_cast<uint32_t>(size), mtime);
  }
  // Adds path under treePath and waits until every job it made has ended.
  void Add(const std::string& path, const std::string& treePath) {
    folder_.OnCore([&] {
      SyncFilesController& controller = folder_.Controller();
      controller.SetPathForDiskIOIfUnset(path);
      // Set before AddFile, so that the jobs it starts already read through LockedBridge.
      controller.GetShare().bridge = bridge_;
      Virtual().AddFile(path, treePath);
    });
    // AddFile only starts the work. Without this wait the tests would read a half-built tree.
    ASSERT_TRUE(folder_.WaitIdle());
  }
  std::vector<std::string> Notices() {
    std::vector<std::string> copy;
    // Copied on the core, where the tests also reach the controller, so the caller can go through
    // the copy freely.
    folder_.OnCore([&] { copy = listener_->notices; });
    return copy;
  }
  std::vector<std::string> NoticesStarting(const std::string& prefix) {
    // Keeps the order of the notices, so an expected list also fixes how often and in which order
    // they came.
    std::vector<std::string> found;
    for (const std::string& notice : Notices()) {
      if (notice.rfind(prefix, 0) == 0) found.push_back(notice);
    }
    return found;
  }
  // The entry at the relative tree path: "" when absent, else its type and
  // name on disk ("file", "folder", "file@<name on disk>").
  std::string Look(const std::string& relative) {
    std::string seen;
    // The entry is used only inside this call, and just the text leaves it.
    folder_.OnCore([&] {
      const SyncFileEntry* entry = folder_.Controller().FindEntry(relative);
      if (entry == nullptr) return;
      seen = entry->IsFolder() ? "folder" : "file";
      if (entry->HasNameOnDisk()) seen += "@" + std::string(entry->GetNameOnDiskView());
    });
    return seen;
  }

  // Declared before folder_, whose initializer uses it to make the controller's settings.
  std::shared_ptr<TransferSettings> root_ = SettingsRoot();
  std::shared_ptr<LockedBridge> bridge_ = std::make_shared<LockedBridge>();
  // The controller gets a plain pointer to the listener. Declared before folder_, the listener is
  // destroyed after it.
  std::unique_ptr<FlatListener> listener_;
  IndexingFolder folder_{[this] {
    auto controller = std::make_shared<SyncFilesControllerVirtual>();
    controller->settings = std::make_shared<TransferSettings>(root_);
    return controller;
  }};
};

TEST_F(AddFileWithAbsolutePathFlatJobTest, AFolderAddedAsTheRootBecomesTheTreeWithEverythingBelow) {
  Write("a.txt", 100);
  Write("empty.txt", 0);
  Write("sub/b.txt", 5000);
  Write("sub/deeper/c.txt", 7);

  // With an empty tree path the added folder is itself the root, so its files are found without a
  // folder name in front.
  Add(Data(), "");

  EXPECT_EQ(Look("a.txt"), "file");
  EXPECT_EQ(Look("empty.txt"), "file");
  EXPECT_EQ(Look("sub"), "folder");
  EXPECT_EQ(Look("sub/b.txt"), "file");
  EXPECT_EQ(Look("sub/deeper"), "folder");
  EXPECT_EQ(Look("sub/deeper/c.txt"), "file");
  std::string rootName;
  std::string fullPath;
  folder_.OnCore([&] {
    rootName = std::string(folder_.Controller().GetTree().GetRoot().GetNameView());
    fullPath = folder_.Controller().FindEntry("sub/deeper/c.txt")->GetFullPath();
  });
  // The root is named by the absolute path, and an entry's full path is that name followed by its
  // place in the tree. The entries below need no name on disk, so Look shows them without \"@\".
  EXPECT_EQ(rootName, Data());
  EXPECT_EQ(fullPath, Data() + "/sub/deeper/c.txt");
  EXPECT_TRUE(NoticesStarting("failed:").empty());
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, ASingleFileWithAnEmptyTreePathGoesUnderItsOwnName) {
  const std::string path = Write("one.bin", 300);

  Add(path, "");

  // The entry is named one.bin in the tree and keeps the absolute path as its name on disk.
  EXPECT_EQ(Look("one.bin"), "file@" + path);
  // The two lookups, by path on disk and by tree path, must give the same entry. Outside the core
  // the pointers are only compared, not followed.
  const SyncFileEntry* byPath = nullptr;
  const SyncFileEntry* byName = nullptr;
  folder_.OnCore([&] {
    byPath = Virtual().FindEntryByPath(path);
    byName = folder_.Controller().FindEntry("one.bin");
  });
  EXPECT_NE(byPath, nullptr);
  EXPECT_EQ(byPath, byName);
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, AFolderAtANewTreePathGetsItsEntryBeforeItsFiles) {
  Write("a.txt", 10);
  Write("sub/b.txt", 20);

  Add(Data(), "docs");

  // Only the folder at the new tree path carries a name on disk; what lies below shows none.
  EXPECT_EQ(Look("docs"), "folder@" + Data());
  EXPECT_EQ(Look("docs/a.txt"), "file");
  EXPECT_EQ(Look("docs/sub/b.txt"), "file");
}

TEST_F(AddFileWithAbsolutePathFlatJobTest,
       WithSkipLockedAnUnreadableFileIsReportedOnceAndTheRestAdded) {
  folder_.Set(TransferSettings::kTransferJobSkipLockedFiles, "1");
  Write("a.txt", 10);
  Write("locked.txt", 10);
  Write("sub/b.txt", 10);

  Add(Data(), "");

  // Comparing the whole list also proves that the file is reported just once.
  EXPECT_EQ(NoticesStarting("skipped:"),
            std::vector<std::string>(
                {"skipped:" + Data() + "/locked.txt:can't access, error = Permission denied(13)"}));
  EXPECT_TRUE(NoticesStarting("failed:").empty());
  EXPECT_EQ(Look("a.txt"), "file");
  EXPECT_EQ(Look("sub/b.txt"), "file");
  EXPECT_EQ(Look("locked.txt"), "");
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, WithoutSkipLockedAnUnreadableFileEndsTheJob) {
  Write("a.txt", 10);
  Write("locked.txt", 10);

  Add(Data(), "");

  // The failure names the folder that was added, not the unreadable file. What became of a.txt is
  // not checked, as it depends on whether the listing met it before or after locked.txt.
  EXPECT_EQ(NoticesStarting("failed:"),
            std::vector<std::string>({"failed:" + Data() + ":unable to obtain file info"}));
  EXPECT_TRUE(NoticesStarting("skipped:").empty());
  EXPECT_EQ(Look("locked.txt"), "");
}

// Skipping covers files met while listing a folder. Here the unreadable file is the very path that
// was added, so there is nothing left to go on with.
TEST_F(AddFileWithAbsolutePathFlatJobTest, AnUnreadableRootFailsEvenWhenLockedFilesAreSkipped) {
  folder_.Set(TransferSettings::kTransferJobSkipLockedFiles, "1");
  const std::string path = Write("locked.bin", 10);

  Add(path, "");

  EXPECT_EQ(NoticesStarting("failed:"),
            std::vector<std::string>({"failed:" + path + ":unable to obtain file info"}));
  EXPECT_EQ(Look("locked.bin"), "");
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, AListingEndsInPassesThatEachTakeWhatTheirTimeAllows) {
  // No time at all: every pass takes its one name, and the continuations
  // carry the listing on.
  folder_.Set(TransferSettings::kFsIndexingFlagDelay, "0");
  for (int i = 0; i < 5; ++i) Write("f" + std::to_string(i), 10 + i);

  Add(Data(), "");

  // Five files in five passes of one name each, so five notices. That each pass takes at least one
  // name even with no time is what lets the listing end.
  EXPECT_EQ(NoticesStarting("scanned:"), std::vector<std::string>(5, "scanned:1"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Look("f" + std::to_string(i)), "file") << i;
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, OnePassTakesTheWholeFolderWhileTimeAndRoomLast) {
  for (int i = 0; i < 5; ++i) Write("f" + std::to_string(i), 10 + i);

  Add(Data(), "");

  // The same five files under the default delay fit in one pass, which reports them together.
  EXPECT_EQ(NoticesStarting("scanned:"), std::vector<std::string>({"scanned:5"}));
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, AnIgnoredChildIsNeverAskedAbout) {
  folder_.OnCore([&] { folder_.Controller().SetManagementIgnorePatterns("*.tmp", true); });
  Write("keep.txt", 10);
  Write("skip.tmp", 10);

  Add(Data(), "");

  EXPECT_EQ(Look("keep.txt"), "file");
  EXPECT_EQ(Look("skip.tmp"), "");
  // Shows that the bridge does note what it is asked, so the next check cannot pass merely because
  // nothing is recorded.
  EXPECT_TRUE(bridge_->WasAsked(Data() + "/keep.txt"));
  // The pattern is applied to the name before the disk is asked, so an ignored file costs no
  // query.
  EXPECT_FALSE(bridge_->WasAsked(Data() + "/skip.tmp"));
}

TEST_F(AddFileWithAbsolutePathFlatJobTest, AKnownFileChangedOnDiskStopsTheHandOverUnlessSkipped) {
  const std::string path = Write("a.txt", 10);
  Add(Data(), "");
  ASSERT_EQ(Look("a.txt"), "file");
  // Size goes from 10 to 20 and the time moves on by 500 seconds, while the tree still holds the
  // entry from the first Add.
  folder_.WriteFile("data/a.txt", 20, 99, 1700000500);

  Add(Data(), "");

  // This failure names the file itself, unlike one for an unreadable file, which names the added
  // folder.
  EXPECT_EQ(NoticesStarting("failed:"),
            std::vector<std::string>({"failed:" + path + ":changed on disk"}));
}

// With no path on disk there is nothing to list, and the entry comes out as a folder without a
// name on disk.
TEST_F(AddFileWithAbsolutePathFlatJobTest, AddingWithoutAnAbsolutePathMakesAFolderEntry) {
  folder_.OnCore([&] { folder_.Controller().GetShare().bridge = bridge_; });
  Add("", "made");

  EXPECT_EQ(Look("made"), "folder");
  EXPECT_TRUE(NoticesStarting("failed:").empty());
}

// The job stepped by hand on a virtual controller whose jobs never run (the
// fake holds the folder root), its files in the folder "docs" of the fake's
// temporary folder, at the tree path "docs".
class FlatJobStepsTest : public testing::Test {
 protected:
  // Sets up what the job needs to get past its first step: a virtual controller, a bridge to the
  // local disk and the entry \"docs\" in the tree.
  FlatJobStepsTest() {
    FakeFilesController::Options options;
    options.virtualKind = true;
    fake_ = std::make_unique<FakeFilesController>(options);
    fake_->Share().bridge = FSBridge::CreateDefault(0).Get();
    fake_->AddFolder("docs");
  }
  std::string Docs() const { return fake_->Folder() / "docs"; }
  // The job is handed to the caller and not queued, so each step runs only when the test calls it.
  std::unique_ptr<AddFileWithAbsolutePathFlatJob> MakeJob() {
    SyncFilesController& controller = fake_->Controller();
    ScanContext context;
    return std::make_unique<AddFileWithAbsolutePathFlatJob>(
        controller, Docs(), PathVector::FromString("docs", '/'), Docs(), context, false, false);
  }
  size_t Count(const std::string& name) const { return fake_->CountJobs(name); }

  std::unique_ptr<FakeFilesController> fake_;
};

TEST_F(FlatJobStepsTest, APassListsNoMoreThanTheQueueHasRoomForAndGoesOnFirstInItsList) {
  // More files than one pass may take below, so the listing has to be cut and continued.
  for (int i = 0; i < 25; ++i) fake_->Folder().Write("docs/f" + std::to_string(i), "x");
  SyncFilesController& controller = fake_->Controller();
  ScopedCoreLock lock;
  // 9,995 waiting jobs of the listing's class leave it the least room.
  for (int i = 0; i < 9995; ++i) {
    controller.QueueEntryJob(
        std::make_unique<TestEntryJob>(controller, "", 2, BaseEntryJob::COMPLETE, nullptr));
  }
  // A job already waiting, which the continuation must get ahead of.
  controller.QueueEntryJob(std::make_unique<TestEntryJob>(controller, "", 1, BaseEntryJob::COMPLETE,
                                                          nullptr, nullptr, "waiting"));
  std::unique_ptr<AddFileWithAbsolutePathFlatJob> job = MakeJob();

  ASSERT_EQ(job->GetNextStep(controller), BaseEntryJob::PERFORM_DISK);
  // With the queue this full the limit is 10. Of 25 files the pass takes 10, leaving 15 for the
  // continuation, so the job is not done.
  EXPECT_EQ(job->GetBatchLimit(), 10);
  ASSERT_TRUE(job->Perform(controller));
  EXPECT_EQ(job->GetFilesAdded(), 10);
  EXPECT_FALSE(job->IsDone());
  ASSERT_TRUE(job->Complete(controller));

  // Complete queues one job for each listed file, and the continuation besides.
  EXPECT_EQ(Count("NewEntryWithAbsolutePathJob"), 10u);
  const std::vector<std::string> names = fake_->JobNames();
  const auto continuation =
      std::find(names.begin(), names.end(), std::string("AddFileWithAbsolutePathFlatJob"));
  const auto waiting = std::find(names.begin(), names.end(), std::string("waiting"));
  ASSERT_NE(continuation, names.end());
  // Both iterators point into the same list of names, so the smaller one stands earlier in the
  // queue.
  EXPECT_LT(continuation, waiting) << "the continuation goes first in its list";
}

TEST_F(FlatJobStepsTest, AFolderEntryGoneBeforeTheCompletionIsLeftAlone) {
  fake_->Folder().Write("docs/a", "x");
  fake_->Folder().Write("docs/b", "y");
  SyncFilesController& controller = fake_->Controller();
  ScopedCoreLock lock;
  std::unique_ptr<AddFileWithAbsolutePathFlatJob> job = MakeJob();
  ASSERT_EQ(job->GetNextStep(controller), BaseEntryJob::PERFORM_DISK);
  ASSERT_TRUE(job->Perform(controller));
  ASSERT_EQ(job->GetFilesAdded(), 2);

  // The listing's folder leaves the tree while the disk step's result waits.
  controller.RemoveEntryFromTree(controller.FindEntry("docs"));
  // Still returns true: a vanished folder ends the job quietly, without jobs for its files.
  ASSERT_TRUE(job->Complete(controller));

  EXPECT_EQ(Count("NewEntryWithAbsolutePathJob"), 0u);
}

TEST_F(FlatJobStepsTest, AJobWhoseParentIsNotInTheTreeIsSkipped) {
  SyncFilesController& controller = fake_->Controller();
  AddFileWithAbsolutePathFlatJob job(controller, Docs(),
                                     PathVector::FromString("missing/docs", '/'), Docs(),
                                     ScanContext(), false, true);
  // \"missing\" is not in the tree, so \"missing/docs\" has no parent to go under and the job ends
  // before any disk step.
  EXPECT_EQ(job.GetNextStep(controller), BaseEntryJob::SKIP);
}

}  // namespace
