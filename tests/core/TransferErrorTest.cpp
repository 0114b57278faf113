// The transfer error and warning objects: identity, activity, merging,
// collecting files and their texts.
#include "core/TransferError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/EntryTreeFixture.h"
#include "core/FileEntryError.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningBeingThrottled.h"
#include "core/TransferWarningConflictFileName.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/TestTransfer.h"

namespace {

PathVector Path(const std::string& text) {
  return PathVector::FromString(text, '/');
}

// Wraps an errno value, so that the texts below can show it as "Input/output error(5)" for EIO.
ErrorInfo SystemError(int error) {
  return ErrorInfo::FromSystemError(error);
}

class TransferErrorTest : public ::testing::Test {
 protected:
  FakeMonotonicSeconds clock_;
};

TEST_F(TransferErrorTest, NewObjectsHaveIdsBelow2To53AndEverythingSet) {
  // Ids are drawn anew for each object, so the range is checked over many draws instead of one.
  for (int i = 0; i < 200; ++i) {
    auto error = std::make_shared<TransferError>(3, SE_NO_TRACKER_CONNECTION, "");
    EXPECT_GE(error->id, 1u);
    // This is 9007199254740991. A double holds all integers up to it exactly, so an id survives
    // JSON readers that keep numbers as doubles.
    EXPECT_LE(error->id, (1ull << 53) - 1);
    // All flags start set, and "not ignored" is one of them, so a new object counts as not ignored
    // until that flag is cleared.
    EXPECT_EQ(error->GetFlags(), 0xFFFFFFFFu);
    EXPECT_EQ(error->GetRepeatLimit(), 100u);
    EXPECT_TRUE(error->active);
  }
}

TEST_F(TransferErrorTest, ActivityOfErrors) {
  struct Case {
    int32_t scope;
    SYNC_ERROR code;
    bool active;
  };
  // Scope 14 is still active and 15 is not, and 0 is not either. A scope in range does not help
  // when the code is SE_NO_ERROR.
  for (const Case& c : std::vector<Case>{{3, SE_NO_TRACKER_CONNECTION, true},
                                         {14, SE_NO_TRACKER_CONNECTION, true},
                                         {0, SE_NO_TRACKER_CONNECTION, false},
                                         {15, SE_NO_TRACKER_CONNECTION, false},
                                         {3, SE_NO_ERROR, false}}) {
    EXPECT_EQ(std::make_shared<TransferError>(c.scope, c.code, "")->IsActive(), c.active)
        << c.scope << " " << c.code;
  }
  auto cleanup = std::make_shared<TransferErrorCleanupFailed>("x");
  // A last_updated of 0 makes a plain error inactive, but a cleanup error ignores it and stays
  // active.
  cleanup->last_updated = 0;
  EXPECT_TRUE(cleanup->IsActive());
  auto plain = std::make_shared<TransferError>(3, SE_NO_TRACKER_CONNECTION, "");
  plain->last_updated = 0;
  EXPECT_FALSE(plain->IsActive());
}

TEST_F(TransferErrorTest, AStoredErrorTakesOverNewerErrorsOfItsScope) {
  auto stored = std::make_shared<TransferError>(3, SE_NO_TRACKER_CONNECTION, "a");
  auto newer = std::make_shared<TransferError>(3, SE_CLEANUP_FAILED, "b");
  // Both objects were made at the same faked time, so the second is moved 10 seconds ahead to be
  // the newer one.
  newer->last_updated = stored->last_updated + 10;
  EXPECT_FALSE(stored->IsSame(newer));
  // Merging depends on the scope and sameness on the content: the two differ in code and text, yet
  // the stored error takes both over along with the time.
  EXPECT_EQ(stored->MergeFrom(newer), BaseTransferError::kMerged);
  EXPECT_EQ(stored->GetCode(), SE_CLEANUP_FAILED);
  EXPECT_EQ(stored->GetText(), "b");
  EXPECT_EQ(stored->last_updated, newer->last_updated);
  EXPECT_TRUE(stored->IsSame(newer));
  // Merging an object with itself is allowed and reports nothing to take, which is a different
  // answer from kNotMerged: the other error is covered already.
  EXPECT_EQ(stored->MergeFrom(stored), BaseTransferError::kNothingToTake);
  // Code and text match here, so the differing scope alone causes the refusal. A warning and a
  // null pointer are refused in the same way, so callers need no check of their own.
  EXPECT_EQ(stored->MergeFrom(std::make_shared<TransferError>(4, SE_CLEANUP_FAILED, "b")),
            BaseTransferError::kNotMerged);
  EXPECT_EQ(stored->MergeFrom(std::make_shared<TransferWarningFileLocked>()),
            BaseTransferError::kNotMerged);
  EXPECT_EQ(stored->MergeFrom(nullptr), BaseTransferError::kNotMerged);
}

TEST_F(TransferErrorTest, CriticalErrorsAreSameOnlyAsCriticalOnes) {
  auto critical = std::make_shared<TransferCriticalError>(3, SE_NO_TRACKER_CONNECTION, "");
  EXPECT_TRUE(critical->IsCritical());
  // The class alone does not make an error critical: with scope 14 the same class answers false,
  // with scope 3 true.
  EXPECT_FALSE(
      std::make_shared<TransferCriticalError>(14, SE_NO_TRACKER_CONNECTION, "")->IsCritical());
  // Scope, code and text are equal, so the difference in class is what keeps the two apart.
  EXPECT_FALSE(critical->IsSame(std::make_shared<TransferError>(3, SE_NO_TRACKER_CONNECTION, "")));
  EXPECT_TRUE(
      critical->IsSame(std::make_shared<TransferCriticalError>(3, SE_NO_TRACKER_CONNECTION, "")));
}

TEST_F(TransferErrorTest, TextsOfErrors) {
  auto tracker = std::make_shared<TransferError>(3, SE_NO_TRACKER_CONNECTION, "");
  // With an empty text the description is the standard text of the code.
  EXPECT_EQ(tracker->ToDebugString(),
            "error=SE_NO_TRACKER_CONNECTION, scope=3, active=1, "
            "description=\"There's no connection to tracker\"");
  EXPECT_EQ(tracker->GetMessage(), "There's no connection to tracker");
  auto withText = std::make_shared<TransferError>(3, SE_NO_TRACKER_CONNECTION, "t1");
  // A text of its own replaces the standard one in the description, while the message shows both,
  // the own text in parentheses.
  EXPECT_EQ(withText->GetDescription(), "t1");
  EXPECT_EQ(withText->GetMessage(), "There's no connection to tracker (t1)");
  EXPECT_TRUE(std::make_shared<TransferErrorCleanupFailed>("x")->IsPersistent());
  EXPECT_FALSE(tracker->IsPersistent());
}

TEST_F(TransferErrorTest, LostNotificationsKeepFourPathsAndNameThree) {
  auto lost = std::make_shared<TransferErrorLostFSNotifications>("/a");
  EXPECT_EQ(lost->GetDescription(), "Filesystem notifications lost for '/a'");
  // After '/b' and '/c' three paths are held, which can all be named; '/d' is the fourth and turns
  // the ending into "and others". '/e' changes the text no further but still answers kMerged, so
  // the caller does not list it as a separate error.
  for (const char* path : {"/b", "/c", "/d", "/e"}) {
    EXPECT_EQ(lost->MergeFrom(std::make_shared<TransferErrorLostFSNotifications>(path)),
              BaseTransferError::kMerged);
  }
  EXPECT_EQ(lost->GetDescription(),
            "Filesystem notifications lost for '/a', '/b', '/c' and others");
  EXPECT_TRUE(lost->IsActive());
}

TEST_F(TransferErrorTest, StuckJobsFollowTheMonitor) {
  auto monitor = std::make_shared<JobActivityMonitor>(60, true);
  auto stuck = std::make_shared<TransferErrorStuckJobs>(monitor);
  // The monitor has seen no job, so the error is inactive and a refresh asks for its removal. Its
  // state comes from the monitor and not from last_updated.
  EXPECT_FALSE(stuck->IsActive());
  EXPECT_EQ(stuck->Refresh(nullptr, false), BaseTransferError::kRefreshDrop);
  EXPECT_TRUE(stuck->IsSame(std::make_shared<TransferErrorStuckJobs>(monitor)));
  // Sameness goes by the monitor object itself: a second monitor built with equal arguments makes
  // a different error.
  EXPECT_FALSE(stuck->IsSame(
      std::make_shared<TransferErrorStuckJobs>(std::make_shared<JobActivityMonitor>(60, true))));
  // Two errors on one monitor show the same state, so there is never anything to carry over.
  EXPECT_EQ(stuck->MergeFrom(std::make_shared<TransferErrorStuckJobs>(monitor)),
            BaseTransferError::kNothingToTake);
}

TEST_F(TransferErrorTest, FileWarningsCollectUpToTheRepeatLimit) {
  auto warning = std::make_shared<TransferWarningFileLocked>();
  warning->SetRepeatLimit(2);
  warning->AddFile(Path("a"), ErrorInfo());
  warning->AddFile(Path("b"), ErrorInfo());
  // The time is set to a marker value, so the checks below can tell whether a call to AddFile
  // renewed it.
  warning->last_updated = 1;
  warning->AddFile(Path("c"), ErrorInfo());
  EXPECT_FALSE(warning->HasFile(Path("c")));
  // A file refused at the limit leaves the time alone; otherwise an overfull warning would keep
  // looking fresh.
  EXPECT_EQ(warning->last_updated, 1);
  // The limit of 2 applies to new paths. 'a' is stored already, so its error is replaced and the
  // time renewed although the warning is full.
  warning->AddFile(Path("a"), SystemError(EIO));
  EXPECT_EQ(warning->GetFiles().at(Path("a")).error.system_error, EIO);
  EXPECT_NE(warning->last_updated, 1);
  // An empty path names no file and is dropped silently, so the count stays at 2.
  warning->AddFile(PathVector(), ErrorInfo());
  EXPECT_EQ(warning->GetCount(), 2u);

  // Reaching the limit already counts as over it: 2 against a limit of 2 is true.
  EXPECT_TRUE(warning->IsOverRepeatLimit(2));
  warning->SetRepeatLimit(0);
  // A limit of 0 means none, so even the largest possible count is not over it.
  EXPECT_FALSE(warning->IsOverRepeatLimit(~0ull));
  for (int i = 0; i < 300; ++i) warning->AddFile(Path("n" + std::to_string(i)), ErrorInfo());
  // The 2 files from before and the 300 new ones are all held; raising the limit does not clear
  // what was collected.
  EXPECT_EQ(warning->GetCount(), 302u);

  warning->RemoveFile(Path("a"));
  EXPECT_FALSE(warning->HasFile(Path("a")));
}

TEST_F(TransferErrorTest, MergingFileWarningsIgnoresTheLimit) {
  auto first = std::make_shared<TransferWarningErrorReadFile>();
  auto second = std::make_shared<TransferWarningErrorReadFile>();
  // 100 files each fill both warnings exactly to the default limit, and the prefixes x and y keep
  // the paths distinct, so a merge that respected the limit would stop at 100.
  for (int i = 0; i < 100; ++i) {
    first->AddFile(Path("x" + std::to_string(i)), ErrorInfo());
    second->AddFile(Path("y" + std::to_string(i)), ErrorInfo());
  }
  // Sameness of these file warnings goes by kind, since the two share no file at all.
  EXPECT_TRUE(first->IsSame(second));
  EXPECT_EQ(first->MergeFrom(second), BaseTransferError::kMerged);
  EXPECT_EQ(first->GetCount(), 200u);
  // A warning of the same kind without files brings nothing new, whereas one of another kind is
  // refused outright.
  EXPECT_EQ(first->MergeFrom(std::make_shared<TransferWarningErrorReadFile>()),
            BaseTransferError::kNothingToTake);
  EXPECT_EQ(first->MergeFrom(std::make_shared<TransferWarningErrorWriteFile>()),
            BaseTransferError::kNotMerged);
}

// A file is named by its path in the folder: two files of one name in two
// folders are not the same file.
TEST_F(TransferErrorTest, FileWarningTexts) {
  auto read = std::make_shared<TransferWarningErrorReadFile>();
  read->AddFile(Path("d/x.txt"), ErrorInfo());
  EXPECT_EQ(read->GetDescription(), "Cannot read file 'd/x.txt'");
  read->AddFile(Path("e/y.txt"), ErrorInfo());
  read->AddFile(Path("e/z.txt"), ErrorInfo());
  // One file is named and the rest are counted: 3 files give "and 2 more".
  EXPECT_EQ(read->GetDescription(), "Cannot read file 'd/x.txt' and 2 more");
  // Adding a stored path again replaces its error without raising the count. The system error of
  // the named file is then appended to the text.
  read->AddFile(Path("d/x.txt"), SystemError(EIO));
  EXPECT_EQ(read->GetDescription(),
            "Cannot read file 'd/x.txt' and 2 more. (Input/output error(5))");
  // A message alone adds nothing.
  read->AddFile(Path("d/x.txt"), ErrorInfo(SE_NO_ERROR, "just words"));
  // The earlier EIO is gone as well, because the new error replaced it whole.
  EXPECT_EQ(read->GetDescription(), "Cannot read file 'd/x.txt' and 2 more");
  // The warning's code comes from its kind; the SE_NO_ERROR just stored for the file does not
  // change it.
  EXPECT_EQ(read->GetErrorCode(), SE_FS_CANT_READ_FILE);

  // The update collision shows the system error alone.
  auto collision = std::make_shared<TransferWarningFileUpdateCollision>();
  collision->AddFile(Path("c"), ErrorInfo(SE_FS_CANT_READ_FILE, "words"));
  // The file carries a code and words but no system error, so nothing follows the name.
  EXPECT_EQ(collision->GetDescription(), "File update collision 'c'");

  read->SetFlag(BaseTransferError::kFlagNotIgnored, false);
  // An ignored warning remains active: ignoring and activity are separate states.
  EXPECT_EQ(read->ToDebugString(), "warning=22, ignored=1, active=1");
  EXPECT_TRUE(read->IsPersistent());
  EXPECT_FALSE(std::make_shared<TransferWarningFileLocked>()->IsPersistent());
}

TEST_F(TransferErrorTest, FileSystemErrorTextsOfAnEntry) {
  EntryTreeFixture tree;
  const SyncFileEntry& entry = *tree.Entry("a/b.txt");
  struct Case {
    uint32_t kind;
    std::string text;
  };
  // Kinds without a text give an empty string, and neighbouring numbers can differ: 0x80000003 has
  // a text, 0x80000004 has none. The listed texts show the bare file name except for kind 8, which
  // gives the full path on disk and a system error.
  const std::vector<Case> cases = {
      {0, ""},
      {24, ""},
      {0x80000004u, ""},
      {1, "File 'b.txt' is opened by another application, agent can't process it"},
      {7, "There is unresolved file name conflict on file 'b.txt'"},
      {8, "Cannot download /data/f/a/b.txt, error=File name too long(36)"},
      {14, "Cannot read file 'b.txt'"},
      {0x80000003u, "Failed to move file 'b.txt'"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFSErrorText(entry, c.kind), c.text) << c.kind;
  SyncFileEntry unnamed;
  // Kind 1 has a text for a named entry, so the empty result here comes from the missing name.
  EXPECT_EQ(GetFSErrorText(unnamed, 1), "");
}

TEST_F(TransferErrorTest, TheFirstThrottledRequestCountsOne) {
  auto stored = std::make_shared<TransferWarningBeingThrottled>();
  stored->OnThrottled();
  EXPECT_EQ(stored->GetDescription(),
            "Current number of requests (1) to Sharepoint Online exceeded the possible limit, "
            "Quorvex Agent will be temporarily throttled.");
  auto next = std::make_shared<TransferWarningBeingThrottled>();
  next->OnThrottled();
  // Counts are added up: 1 stored and 1 new request give 2. Each object has to start at 1 for the
  // sum to be right.
  EXPECT_EQ(stored->MergeFrom(next), BaseTransferError::kMerged);
  EXPECT_EQ(stored->GetRequestCount(), 2u);

  // The warning lives for 300 seconds after the last request: at 299 it stays unchanged, at 300 it
  // is to be dropped and is inactive.
  clock_.Advance(299);
  EXPECT_EQ(stored->Refresh(nullptr, false), BaseTransferError::kRefreshUnchanged);
  clock_.Advance(1);
  EXPECT_EQ(stored->Refresh(nullptr, false), BaseTransferError::kRefreshDrop);
  EXPECT_FALSE(stored->IsActive());
}

TEST_F(TransferErrorTest, ConflictNamesRefuseNewPathsAtTheLimitButUpdateStoredOnes) {
  auto conflicts = std::make_shared<TransferWarningConflictFileName>();
  conflicts->SetRepeatLimit(2);
  EXPECT_TRUE(conflicts->AddConflict("p/a", "A"));
  EXPECT_TRUE(conflicts->AddConflict("p/b", "B"));
  // Unlike AddFile on the file warnings, AddConflict reports by its result whether the path was
  // taken.
  EXPECT_FALSE(conflicts->AddConflict("p/c", "C"));
  EXPECT_TRUE(conflicts->AddConflict("p/a", "A2"));
  EXPECT_EQ(conflicts->GetCount(), 2u);
  // The path is the key, but the text shows the name stored with it, so 'p/a' appears under its
  // updated name 'A2'.
  EXPECT_EQ(conflicts->GetDescription(),
            "There is unresolved file name conflict on file 'A2' and 1 more");
  EXPECT_FALSE(conflicts->IsPersistent());
  // The two conflicts are still stored, and yet a refresh without a transfer drops the warning.
  EXPECT_EQ(conflicts->Refresh(nullptr, false), BaseTransferError::kRefreshDrop);
}

TEST_F(TransferErrorTest, KindsThatCheckEntriesGoWhileTheFolderIsNotLoaded) {
  TestTransfer transfer(BaseTransfer::kSyncFolder, 1, 0);
  std::vector<std::shared_ptr<TransferWarningFiles>> warnings = {
      std::make_shared<TransferWarningConflict>(),
      std::make_shared<TransferWarningInvalidUnicodeInFileName>()};
  for (const auto& warning : warnings) {
    warning->AddFile(Path("a"), ErrorInfo());
    // The transfer has no files controller yet, so these kinds have nothing to check their files
    // against and give up, even though they hold a file.
    EXPECT_EQ(warning->Refresh(&transfer, false), BaseTransferError::kRefreshDrop);
  }
  transfer.filesController = std::make_shared<SyncFilesController>();
  for (const auto& warning : warnings) {
    // A loaded controller is enough to keep them, although the test puts no entries into it.
    EXPECT_EQ(warning->Refresh(&transfer, false), BaseTransferError::kRefreshUnchanged);
  }
  // A plain file kind needs no folder.
  auto locked = std::make_shared<TransferWarningFileLocked>();
  locked->AddFile(Path("a"), ErrorInfo());
  EXPECT_EQ(locked->Refresh(nullptr, false), BaseTransferError::kRefreshUnchanged);
  locked->RemoveFile(Path("a"));
  // With its last file removed, a file warning has nothing left to show and asks to be dropped.
  EXPECT_EQ(locked->Refresh(nullptr, false), BaseTransferError::kRefreshDrop);
}

}  // namespace

namespace {

// A per-file download error shown as a folder error.
class TransferErrorFileEntryTest : public TransferErrorTest {
 protected:
  // A download error of kind for the entries at paths, each with error.
  std::shared_ptr<FileEntryError> Failed(int32_t kind, const std::vector<std::string>& paths,
                                         const ErrorInfo& error) {
    auto item = std::make_shared<FileEntryError>(kind, error);
    for (const std::string& path : paths) {
      // The entry belongs to entries_ and the item refers to it, so a later state change through
      // entries_.Entry is seen by the item's refresh.
      SyncFileEntry* entry = entries_.Entry(path);
      entry->SetState(SyncFileEntry::kStateCreated);
      item->AddEntry(entry, error);
    }
    return item;
  }

  // As a member of the fixture it outlives the items and errors that the test bodies create.
  EntryTreeFixture entries_;
};

TEST_F(TransferErrorFileEntryTest, TakesTheItemsCodeTextAndCount) {
  const auto item = Failed(BaseFileEntryError::ERROR_WRITE_TO_DISK, {"a", "b"}, SystemError(EIO));
  auto error = std::make_shared<TransferErrorFileEntry>(item);
  // The scope is fixed at 8, while code, count and description are taken from the item.
  EXPECT_EQ(error->GetScope(), 8);
  EXPECT_EQ(error->GetCode(), item->GetErrorCode());
  EXPECT_EQ(error->GetCount(), 2u);
  EXPECT_EQ(error->GetDescription(), item->GetMessage());
  EXPECT_FALSE(error->IsIgnored());
  // The limit is passed through to the item, which the error shares and does not copy; whoever
  // else holds the item sees the new limit.
  error->SetRepeatLimit(7);
  EXPECT_EQ(item->GetLimit(), 7u);

  // Failures the user is not shown start ignored.
  ErrorInfo shutdown(SE_SHUTTING_DOWN);
  auto quiet = std::make_shared<TransferErrorFileEntry>(Failed(0, {"c"}, shutdown));
  // Flags of 0 include a cleared kFlagNotIgnored, in contrast to the full set that new errors
  // normally start with.
  EXPECT_EQ(quiet->GetFlags(), 0u);
}

TEST_F(TransferErrorFileEntryTest, SameFilesAreTheSameAndOthersMergeIn) {
  const ErrorInfo io = SystemError(EIO);
  auto listed = std::make_shared<TransferErrorFileEntry>(Failed(9, {"a"}, io));
  const auto again = std::make_shared<TransferErrorFileEntry>(Failed(9, {"a"}, io));
  const auto other = std::make_shared<TransferErrorFileEntry>(Failed(9, {"b"}, io));
  const auto otherKind = std::make_shared<TransferErrorFileEntry>(Failed(6, {"b"}, io));
  EXPECT_TRUE(again->IsSame(listed));
  // Here sameness needs equal files, unlike the plain file warnings, where the kind is enough.
  // Errors of one kind with other files are not the same but can still be merged.
  EXPECT_FALSE(other->IsSame(listed));
  EXPECT_EQ(listed->MergeFrom(again), BaseTransferError::kNothingToTake);
  EXPECT_EQ(listed->MergeFrom(otherKind), BaseTransferError::kNotMerged);
  EXPECT_EQ(listed->MergeFrom(other), BaseTransferError::kMerged);
  EXPECT_EQ(listed->GetCount(), 2u);
  // The file 'b' came in with the merge before, so a repeat has nothing to add and the count stays
  // at 2.
  EXPECT_EQ(listed->MergeFrom(other), BaseTransferError::kNothingToTake);
}

TEST_F(TransferErrorFileEntryTest, RefreshAnswersFromTheItemsPruning) {
  const ErrorInfo io = SystemError(EIO);
  auto error = std::make_shared<TransferErrorFileEntry>(Failed(0, {"a", "b"}, io));
  EXPECT_EQ(error->Refresh(nullptr, false), BaseTransferError::kRefreshUnchanged);
  // Entries in the deleted state are pruned at the refresh. Of 'a' and 'b' one remains, so the
  // error changes; once both are gone it is dropped.
  entries_.Entry("a")->SetState(SyncFileEntry::kStateDeleted);
  EXPECT_EQ(error->Refresh(nullptr, false), BaseTransferError::kRefreshChanged);
  entries_.Entry("b")->SetState(SyncFileEntry::kStateDeleted);
  EXPECT_EQ(error->Refresh(nullptr, false), BaseTransferError::kRefreshDrop);
}

}  // namespace
