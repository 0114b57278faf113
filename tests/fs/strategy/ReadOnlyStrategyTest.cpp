/*
 * Checks how a read-only folder answers changes on its own disk: an edit or removal of a known
 * file is either reverted by a queued job or marks the entry invalidated, and files the folder
 * does not know go to a separate local files tree. The tests set options, settings and controller
 * fields, call Install, add tree entries, write to the fake disk and then call the strategy
 * directly. They read the outcome from entry flags, the controller's invalidated count, queued
 * jobs, listener notices and the log. Queued jobs are counted here, not run, so the disk keeps the
 * user's version.
 */
#include "fs/strategy/ReadOnlyStrategy.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "fs/PVInfo.h"
#include "fs/ScanContext.h"
#include "fs/SharedScanState.h"
#include "fs/jobs/RemoveUnknownPathJob.h"
#include "fs/strategy/WebSelectiveROStrategy.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

using Options = FakeFilesController::Options;

// The modification time of every known version. Edits are placed a little before or after it, so
// the sign of the offset shows whether the edit is older or newer.
constexpr int64_t kKnownMTime = 1700000000;

// A read-only folder with one known, selected file "doc.txt" of 100 bytes
// on disk, and a local edit of it waiting to be found.
class ReadOnlyStrategyTest : public testing::Test {
 protected:
  // The default argument makes the fixture default-constructible, which TEST_F needs.
  explicit ReadOnlyStrategyTest(Options options = Options{false, false, false, 0, true})
      : fake_(options) {}

  // The mode and the controller field are set before Install, so the strategy starts with them. A
  // test that needs further settings makes them before it calls Prepare.
  void Prepare(const char* overwriteMode, bool initialPeriodic) {
    fake_.Set(TransferSettings::kOverwriteChanges, overwriteMode);
    fake_.Controller().initialPeriodic = initialPeriodic;
    fake_.Install();
    file_ = fake_.AddFile("doc.txt", 100, kKnownMTime);
  }
  // The user edits the file; the scan hands the edit to the strategy.
  void Edit(int64_t mtime) {
    // The edit has 120 bytes against the known 100, so it differs from the known version even
    // where the modification time is the same.
    fake_.WriteFile("doc.txt", std::string(120, 'e'), mtime);
    // The record is taken after the write, because it has to describe the edited file.
    NewEntryRecord record = fake_.Record("doc.txt", 'e');
    fake_.Strategy().OnLocalEntryFound(record);
  }

  FakeFilesController fake_;
  // Null until Prepare has added the entry, so each test calls Prepare first.
  SyncFileEntry* file_ = nullptr;
};

// A missing entry waits for the drive check only when it has an event id;
// the read-write strategies always wait.
TEST_F(ReadOnlyStrategyTest, OnlyEntriesWithAnEventIdWaitForTheDriveCheck) {
  Prepare("0", false);
  EXPECT_TRUE(fake_.Strategy().ConfirmRemovalsWithMountCheck(file_));
  // UINT64_MAX in this field stands for an entry without an event id.
  file_->SetOTime(UINT64_MAX);
  EXPECT_FALSE(fake_.Strategy().ConfirmRemovalsWithMountCheck(file_));
  // The writable folder gets the same entry, still without an event id, so its answer of true
  // cannot depend on the id.
  FakeFilesController writable;
  writable.Install();
  EXPECT_TRUE(writable.Strategy().ConfirmRemovalsWithMountCheck(file_));
}

// Mode "0" invalidates and mode "1" reverts, whatever the age of the edit. Mode "2" goes by age,
// but only with initialPeriodic set: an edit at -10 or at the very same time is reverted and one
// at +10 is kept as invalidated. Without initialPeriodic, even the edit at -10 is invalidated.
TEST_F(ReadOnlyStrategyTest, OverwriteModesDecideBetweenRevertAndInvalidate) {
  struct Case {
    const char* mode;
    bool initialPeriodic;
    int64_t editMTime;
    bool reverted;
  };
  const Case cases[] = {
      {"0", true, kKnownMTime - 10, false},  {"1", false, kKnownMTime + 10, true},
      {"2", false, kKnownMTime - 10, false}, {"2", true, kKnownMTime - 10, true},
      {"2", true, kKnownMTime, true},        {"2", true, kKnownMTime + 10, false},
  };
  for (const Case& c : cases) {
    // Each case needs a fresh folder: the mode is set before Install, and the job and invalidated
    // counts compared below must start from 0.
    FakeFilesController fake(Options{false, false, false, 0, true});
    fake.Set(TransferSettings::kOverwriteChanges, c.mode);
    fake.Controller().initialPeriodic = c.initialPeriodic;
    fake.Install();
    SyncFileEntry* file = fake.AddFile("doc.txt", 100, kKnownMTime);
    fake.WriteFile("doc.txt", std::string(120, 'e'), c.editMTime);
    NewEntryRecord record = fake.Record("doc.txt", 'e');
    LogCapture log(0xFFFFFFFF);
    // Null in both outcomes: the edit does not become a version of the folder, whereas a
    // read-write strategy returns the entry it has put in the tree.
    EXPECT_EQ(nullptr, fake.Strategy().OnLocalEntryFound(record));
    const std::string what = std::string("mode ") + c.mode + " at " + std::to_string(c.editMTime);
    EXPECT_EQ(!c.reverted, file->IsInvalidated()) << what;
    // Both outcomes drop the pieces, since the known 100 bytes no longer stand on disk.
    EXPECT_EQ(0u, file->GetHavePieces()) << what;
    // A case ends in exactly one of two ways: one job and a count of 0, or no job and a count of
    // 1.
    EXPECT_EQ(c.reverted ? 1u : 0u, fake.CountJobs("FileEntryJob")) << what;
    EXPECT_EQ(c.reverted ? 0u : 1u, fake.Controller().invalidatedFileCount) << what;
    EXPECT_EQ(!c.reverted,
              log.Contains("FC[FAKE:0001] (R/O): Local file \"" + fake.Folder().Path() +
                           "/doc.txt\" updated, will invalidate, {"))
        << what;
    if (c.reverted) {
      // The edit's version is recorded, so the apply job knows what it
      // overwrites.
      EXPECT_EQ(120u, file->GetPVInfo().size) << what;
      EXPECT_TRUE(log.Contains("will recreate entry")) << what;
    }
    // The file on disk stays as the user left it until the job runs.
    EXPECT_EQ(120u, fake.Info("doc.txt").GetSize()) << what;
  }
}

TEST_F(ReadOnlyStrategyTest, TheListenerHearsOfTheEntryThenOfTheCount) {
  Prepare("0", true);
  const uint64_t saves = fake_.Controller().GetSaveCount();
  Edit(kKnownMTime - 10);
  // Progress notices may be mixed in, so they are subtracted. Two others remain, and as the last
  // one is the count, the notice about the entry must have come before it.
  ASSERT_EQ(2u, fake_.Listener().notices.size() - fake_.Listener().Count("progress:"));
  EXPECT_EQ(1u, fake_.Listener().Count("invalidated:doc.txt"));
  EXPECT_EQ("count:1", fake_.Listener().notices.back());
  EXPECT_GT(fake_.Controller().GetSaveCount(), saves);
}

// The count moves only when the flag does: the first edit takes it from 0 to 1 and the second
// leaves it at 1, then the first clearing takes it to 0 and the second finds the flag already off.
TEST_F(ReadOnlyStrategyTest, ASecondEditCountsOnce) {
  Prepare("0", true);
  Edit(kKnownMTime - 10);
  Edit(kKnownMTime - 5);
  EXPECT_EQ(1u, fake_.Controller().invalidatedFileCount);
  // Clearing twice never wraps below 0.
  fake_.Strategy().SetInvalidated(file_, false, true);
  fake_.Strategy().SetInvalidated(file_, false, true);
  EXPECT_EQ(0u, fake_.Controller().invalidatedFileCount);
}

TEST_F(ReadOnlyStrategyTest, OverwriteModeOneRecreatesEveryInvalidatedEntry) {
  Prepare("0", true);
  SyncFileEntry* other = fake_.AddFile("other.txt", 100, kKnownMTime);
  fake_.Strategy().SetInvalidated(file_, true, false);
  fake_.Strategy().SetInvalidated(other, true, false);
  ASSERT_EQ(2u, fake_.Controller().invalidatedFileCount);
  // Two entries are flagged while the count says 1. Taking one off per entry would reach 0 at the
  // first and pass below it at the second, and stopping at 0 would leave an entry flagged. Both
  // entries must be recreated and the count must still end at 0.
  fake_.Controller().invalidatedFileCount = 1;  // a count behind its flags

  fake_.Set(TransferSettings::kOverwriteChanges, "1");
  fake_.Strategy().SetOverwriteMode(1);
  EXPECT_FALSE(file_->IsInvalidated());
  EXPECT_FALSE(other->IsInvalidated());
  EXPECT_EQ(0u, fake_.Controller().invalidatedFileCount);
  EXPECT_EQ("Profile parameter change: overwrite_changes", fake_.Controller().pendingRescanReason);
  EXPECT_EQ(2u, fake_.CountJobs("FileEntryJob"));
  // The notice comes once for the whole change, although two entries were recreated.
  EXPECT_EQ(1u, fake_.Listener().Count("announce:-"));
}

TEST_F(ReadOnlyStrategyTest, OverwriteModeOneWithNothingInvalidatedChangesNothing) {
  Prepare("1", true);
  EXPECT_EQ(0u, fake_.Strategy().RecreateInvalidatedEntries(nullptr));
  // The optional stays empty: with no entry recreated there is no reason for a rescan.
  EXPECT_FALSE(fake_.Controller().pendingRescanReason.has_value());
}

TEST_F(ReadOnlyStrategyTest, LocalOnlyFilesComeAndGo) {
  Prepare("0", true);
  fake_.WriteFile("mine.txt", "mine", kKnownMTime);
  LogCapture log(0xFFFFFFFF);
  {
    NewEntryRecord record = fake_.Record("mine.txt");
    EXPECT_EQ(nullptr, fake_.Strategy().OnLocalEntryFound(record));
  }
  // Find looks in the folder's own tree, where a local-only file must not appear. The file is held
  // in the local files tree instead, marked by a special event id.
  EXPECT_EQ(nullptr, fake_.Find("mine.txt"));
  SyncFileEntryTree& local = fake_.Controller().GetLocalFilesTree();
  SyncFileEntry* cached = local.FindEntry(&local.GetRoot(), "mine.txt");
  ASSERT_NE(nullptr, cached);
  EXPECT_EQ(ReadOnlyStrategy::kLocalOnlyEventId, cached->GetOTime());
  EXPECT_TRUE(log.Contains("was not found in local/common tree (R/O)"));

  // Found again unchanged: nothing logged.
  log.Clear();
  {
    NewEntryRecord record = fake_.Record("mine.txt");
    fake_.Strategy().OnLocalEntryFound(record);
  }
  EXPECT_FALSE(log.Contains("(R/O): entry"));

  // Changed: the cached copy is replaced.
  fake_.WriteFile("mine.txt", "mine, longer", kKnownMTime + 5);
  {
    NewEntryRecord record = fake_.Record("mine.txt");
    fake_.Strategy().OnLocalEntryFound(record);
  }
  EXPECT_TRUE(log.Contains("FC[FAKE:0001] (R/O): entry \"" + fake_.Folder().Path() +
                           "/mine.txt\" was found in local tree, but was changed (R/O)"));
  // This reads through the pointer taken before the change, so the entry is updated in place. The
  // size goes from 4 to 12, the length of "mine, longer".
  EXPECT_EQ(12u, cached->GetSize());
  EXPECT_EQ(ReadOnlyStrategy::kLocalOnlyEventId, cached->GetOTime());
  EXPECT_FALSE(fake_.Strategy().VerifyBeforeRemoval(cached));

  // Deleted: it leaves the local files tree.
  fake_.Strategy().OnLocalEntryRemoved(fake_.Info("mine.txt"), cached);
  EXPECT_TRUE(log.Contains("from local files tree, removed locally"));
  EXPECT_EQ(nullptr, local.FindEntry(&local.GetRoot(), "mine.txt"));
}

// A folder scan that no longer finds a local-only child has it checked,
// which ends in its removal from the local files tree.
TEST_F(ReadOnlyStrategyTest, ChildrenMissingFromAScannedFolderAreChecked) {
  Prepare("0", true);
  SyncFileEntry* folder = fake_.AddFolder("dir");
  for (const char* name : {"dir/stays.txt", "dir/gone.txt"}) {
    fake_.WriteFile(name, "mine", kKnownMTime);
    NewEntryRecord record = fake_.Record(name);
    fake_.Strategy().OnLocalEntryFound(record);
  }
  ScopedCoreLock lock;
  // The set holds the bare names that the scan did find, not paths. The child left out of it,
  // gone.txt, is the one to be checked.
  auto task = fake_.Strategy().CheckLocalOnlyChildren(folder, {"stays.txt"});
  std::vector<std::string> checked;
  fake_.Controller().ForEachWaitingJob([&](const BaseEntryJob& job, const QueueJobParams&) {
    // The name is wrapped in a string so that the text is compared.
    if (std::string(job.GetName()) == "CheckFileOnFSEventJob") checked.push_back(job.GetLogPath());
  });
  EXPECT_EQ(std::vector<std::string>{"dir/gone.txt"}, checked);
}

// A local-only folder that a scan finds is scanned in its turn, within the
// scan that found it, so that its own children are found too; a file is not.
TEST(ReadOnlyStrategyScanTest, AFoundLocalFolderIsScannedWithinItsScan) {
  Options options{false, false, false, 0, true};
  options.recording = true;
  FakeFilesController fake(options);
  fake.Install();
  fake.WriteFile("mine/inner.txt", "mine", kKnownMTime);
  fake.WriteFile("loose.txt", "mine", kKnownMTime);
  ScanContext context;
  // The scan state is shared by pointer. The last check compares the pointers, so a new state with
  // equal contents would not pass as the same scan.
  context.scanState = std::make_shared<SharedScanState>();
  for (const char* path : {"mine", "loose.txt"}) {
    NewEntryRecord record = fake.Record(path);
    record.context = context;
    EXPECT_EQ(nullptr, fake.Strategy().OnLocalEntryFound(record));
  }
  // The folder "mine" exists only through the file written below it. Exactly one request is
  // expected, as loose.txt must add none.
  EXPECT_EQ(fake.Recording().Requests(), std::vector<std::string>{"scan:mine"});
  EXPECT_EQ(fake.Recording().LastScanContext().scanState, context.scanState);
}

TEST_F(ReadOnlyStrategyTest, FoldersOfADeepLocalFileComeFromTheFolderTree) {
  Prepare("0", true);
  fake_.AddFolder("a");
  fake_.AddFolder("a/b");
  fake_.WriteFile("a/b/mine.txt", "mine", kKnownMTime);
  NewEntryRecord record = fake_.Record("a/b/mine.txt");
  fake_.Strategy().OnLocalEntryFound(record);
  SyncFileEntryTree& local = fake_.Controller().GetLocalFilesTree();
  // The folders are known in the main tree, yet their copies in the local files tree carry the
  // local-only event id like the file itself.
  for (const char* path : {"a", "a/b", "a/b/mine.txt"}) {
    SyncFileEntry* cached = local.FindEntry(&local.GetRoot(), path);
    ASSERT_NE(nullptr, cached) << path;
    EXPECT_EQ(ReadOnlyStrategy::kLocalOnlyEventId, cached->GetOTime()) << path;
  }
  EXPECT_TRUE(local.FindEntry(&local.GetRoot(), "a/b")->IsFolder());
}

TEST_F(ReadOnlyStrategyTest, UnknownFilesAreRemovedWhenAsked) {
  // Both values are set ahead of Prepare, which calls Install.
  fake_.Set(TransferSettings::kSyncRoDeleteUnknownFiles, "true");
  fake_.Controller().continuousFileTransfer = true;
  Prepare("0", true);
  fake_.WriteFile("stray.txt", "stray", kKnownMTime);
  LogCapture log(0xFFFFFFFF);
  EXPECT_FALSE(fake_.Strategy().AllowsLocalChange(fake_.Info("stray.txt"), nullptr));
  // The job is a side effect of asking whether the change is allowed. This assertion must stop the
  // test on failure, since the lines below read the first deferred job and cast it without a
  // check.
  ASSERT_EQ(1u, fake_.CountJobs("RemoveUnknownPathJob"));
  const auto* job =
      static_cast<const RemoveUnknownPathJob*>(fake_.Controller().GetDeferredJobs()[0].job.get());
  EXPECT_EQ(fake_.Folder() / "stray.txt", job->GetFullPath());
  EXPECT_EQ(1u, job->GetEntryType());
  EXPECT_TRUE(log.Contains("Will remove unknown entry"));
  // A known, created file is never removed this way.
  fake_.Strategy().AllowsLocalChange(fake_.Info("doc.txt"), file_);
  EXPECT_EQ(1u, fake_.CountJobs("RemoveUnknownPathJob"));
}

TEST_F(ReadOnlyStrategyTest, RemovingADeletedEntryClearsItsSubtreesFlags) {
  Prepare("0", true);
  SyncFileEntry* folder = fake_.AddFolder("gone");
  SyncFileEntry* inside = fake_.AddFile("gone/in.txt", 100, kKnownMTime);
  fake_.Strategy().SetInvalidated(inside, true, false);
  // The folder is already deleted while the file inside is still created and flagged, which holds
  // the count at 1. If the removal skipped the children, that 1 would stay for a file below a
  // deleted folder.
  folder->SetState(SyncFileEntry::kStateDeleted);
  fake_.Strategy().OnLocalEntryRemoved(fake_.Info("gone"), folder);
  EXPECT_FALSE(inside->IsInvalidated());
  EXPECT_EQ(0u, fake_.Controller().invalidatedFileCount);
}

// Outside overwrite mode 1 a deletion is a local change like any other: the
// entry stays created, absent and counted as invalidated.
TEST_F(ReadOnlyStrategyTest, RemovingAKnownFileInvalidatesIt) {
  Prepare("0", true);
  fake_.Strategy().OnLocalEntryRemoved(fake_.Info("doc.txt"), file_);
  EXPECT_TRUE(file_->IsInvalidated());
  EXPECT_EQ(0u, file_->GetHavePieces());
  EXPECT_EQ(SyncFileEntry::kStateCreated, file_->GetState());
  EXPECT_EQ(1u, fake_.Controller().invalidatedFileCount);
  EXPECT_EQ(0u, fake_.CountJobs("FileEntryJob"));
}

TEST_F(ReadOnlyStrategyTest, RemovingAKnownFileInOverwriteModeRecreatesIt) {
  Prepare("1", true);
  fake_.Strategy().OnLocalEntryRemoved(fake_.Info("doc.txt"), file_);
  EXPECT_FALSE(file_->IsInvalidated());
  // The entry is not invalidated but waits for its job, which is to bring the file back.
  EXPECT_TRUE(file_->IsPendingDiskOperation());
  EXPECT_EQ(1u, fake_.CountJobs("FileEntryJob"));
}

TEST_F(ReadOnlyStrategyTest, RemoteEntriesListInvalidatedOnesWithinTheLimit) {
  Prepare("0", true);
  fake_.Strategy().SetInvalidated(file_, true, false);
  FilesControllerStrategy::EntryList list;
  // The list passed in is empty, so the entry returned with a limit of 10 comes from the
  // invalidated ones. A limit of 0 leaves no room for it.
  EXPECT_TRUE(fake_.Strategy().FilterRemoteEntries(list, 0).empty());
  EXPECT_EQ(1u, fake_.Strategy().FilterRemoteEntries(list, 10).size());
}

TEST_F(ReadOnlyStrategyTest, SelectionOfAMissingFileClearsItsFlagAndKeepsItsPieces) {
  Prepare("0", true);
  SyncFileEntry* missing = fake_.AddFile("missing.txt", 100, kKnownMTime);
  missing->SetSelectedForDownload(false);
  // The flag is set directly, past SetInvalidated and its count, so that only the selection below
  // can change the entry.
  missing->SetFlag(0, SyncFileEntry::kInvalidated, true);
  const uint32_t pieces = missing->GetHavePieces();
  LogCapture log(0xFFFFFFFF);
  fake_.Strategy().SelectForDownload(missing, true);
  EXPECT_FALSE(missing->IsInvalidated());
  EXPECT_EQ(pieces, missing->GetHavePieces());
  EXPECT_TRUE(log.Contains("is now selected for download"));
}

// No overwrite mode is set and the edit is newer than the known version, yet the file is
// recreated. The entry loses its selection in the same step.
TEST(WebSelectiveROStrategyTest, SelectedEntriesAreRecreatedAndUnselected) {
  FakeFilesController fake(Options{false, true, false, 0, true});
  fake.Install();
  SyncFileEntry* file = fake.AddFile("doc.txt", 100, kKnownMTime);
  fake.WriteFile("doc.txt", std::string(120, 'e'), kKnownMTime + 10);
  NewEntryRecord record = fake.Record("doc.txt", 'e');
  fake.Strategy().OnLocalEntryFound(record);
  EXPECT_FALSE(file->IsInvalidated());
  EXPECT_FALSE(file->IsSelectedForDownload());
  EXPECT_EQ(1u, fake.CountJobs("FileEntryJob"));
}

TEST(WebSelectiveROStrategyTest, EntryJobsOnlyBelowSelectedFolders) {
  FakeFilesController fake(Options{false, true, false, 0, true});
  fake.Install();
  SyncFileEntry* folder = fake.AddFolder("off");
  folder->SetSelectedForDownload(false);
  SyncFileEntry* file = fake.AddFile("off/a.txt", 100, kKnownMTime);
  file->SetPendingDiskOperation(true);
  EXPECT_FALSE(fake.Strategy().PrepareEntryJob(file, nullptr));
  // A refused job must also clear the pending flag, or the entry would go on waiting for a job
  // that was turned down. The file in the root has no unselected folder above it and is accepted.
  EXPECT_FALSE(file->IsPendingDiskOperation());
  SyncFileEntry* top = fake.AddFile("top.txt", 100, kKnownMTime);
  EXPECT_TRUE(fake.Strategy().PrepareEntryJob(top, nullptr));
}

}  // namespace
