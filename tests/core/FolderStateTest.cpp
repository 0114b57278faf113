// A folder's state: its reasons and switches, its saved form and status, and
// its list of errors and warnings with the events it fires.
#include "core/FolderState.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/EntryTreeFixture.h"
#include "core/FolderKey.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningBeingThrottled.h"
#include "core/TransferWarningConflictFileName.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "core/TransferWarningPeerTimeDiff.h"
#include "core/TransferWarningTrackerError.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/ErrorStorage.h"
#include "logging/LogCategory.h"
#include "posix/MainLoop.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"

namespace {

// Every warning event the transfer's listeners get: "<event> <id>".
class WarningEvents : public SyncCoreListener {
 public:
  void OnTransferWarningAdded(BaseTransfer*, const std::shared_ptr<BaseError>& item) override {
    events.push_back("added " + std::to_string(item->id));
  }
  void OnTransferWarningUpdated(BaseTransfer*, const std::shared_ptr<BaseError>& item) override {
    events.push_back("updated " + std::to_string(item->id));
  }
  void OnTransferWarningRemoved(BaseTransfer*, const std::shared_ptr<BaseError>& item) override {
    events.push_back("removed " + std::to_string(item->id));
  }
  void OnTransferGotPeersFromTracker(BaseTransfer*, const TrackerAddress&,
                                     uint64_t count) override {
    // Kept in the same list as the warning events, so the tracker test can check that the errors
    // go before the peers are announced.
    events.push_back("peers " + std::to_string(count));
  }

  std::vector<std::string> events;
};

// A transfer whose peers the test sets.
class PeersTransfer : public TestTransfer {
 public:
  PeersTransfer() : TestTransfer(kSyncFolder, 1, 0) {}
  void SetPeers(std::vector<std::shared_ptr<SyncPeer>> peers) { peers_ = std::move(peers); }
};

// A bridge to cloud storage, as far as the folder's state asks.
class CloudBridge : public FSBridgeImpl {
 public:
  // This answer is what lets FolderState drop reports during a shutdown; folders without such a
  // bridge keep them.
  bool IsCloud() const override { return true; }
  std::string GetCanonicalPath(const std::string& path, bool) const override { return path; }
};

// The agent's shutting-down flag, set for the life of the object.
class ShuttingDown {
 public:
  ShuttingDown() { SetShuttingDown(true); }
  // Puts back false, not an earlier value, and does so even when an ASSERT leaves the test early.
  // A copy would clear the flag at its own end, while the first object still counts on it, hence
  // the deleted copies.
  ~ShuttingDown() { SetShuttingDown(false); }
  ShuttingDown(const ShuttingDown&) = delete;
  ShuttingDown& operator=(const ShuttingDown&) = delete;
};

std::string Added(const std::shared_ptr<BaseError>& item) {
  return "added " + std::to_string(item->id);
}
std::string Removed(const std::shared_ptr<BaseError>& item) {
  return "removed " + std::to_string(item->id);
}

std::string SavedState(const FolderState& state) {
  // Save writes the keys and values alone, so the dictionary has to be opened and closed around
  // it; without the two tokens ParseState would have no dictionary to read.
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  state.Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

BencEntity ParseState(const std::string& bytes) {
  return BencodedDict::FromBytes(bytes.data(), bytes.size());
}

TransferWarningTrackerError::TrackerKey Tracker(uint32_t ipv4) {
  TransferWarningTrackerError::TrackerKey key;
  key.ipv4 = SockAddr(ipv4, 3000);
  return key;
}

ErrorInfo Refused(const std::string& text) {
  ErrorInfo error(SE_NO_TRACKER_CONNECTION, text);
  error.system_error = 111;
  return error;
}

class FolderStateTest : public ::testing::Test {
 protected:
  FolderStateTest() {
    transfer_.AddListener(ListenerList<SyncCoreListener*>::Entry(&events_, "WarningEvents"));
    // WithRecord stores its errors in this controller's share, so it must be there before any
    // entry gets a record.
    transfer_.filesController = std::make_shared<SyncFilesController>();
  }

  FolderState& State() { return *transfer_.folderState; }
  const FolderState::ErrorList& List() { return State().GetErrorList(); }
  std::vector<std::string>& Events() { return events_.events; }

  // An error reported as the reporter reports: critical unless scope 14.
  static std::shared_ptr<BaseTransferError> Critical(int32_t scope, SYNC_ERROR code,
                                                     const std::string& text = "") {
    // Each call builds a new object, so when two reports end up as one listed object, the list has
    // matched them by content.
    return std::make_shared<TransferCriticalError>(scope, code, text);
  }

  // The entry at path with a record of kind whose stored error is error.
  SyncFileEntry* WithRecord(const std::string& path, uint32_t kind, const ErrorInfo& error) {
    SyncFileEntry* entry = entries_.Entry(path);
    // The error goes into the share's storage and the record keeps what AddError gives back for
    // it. Tests that pass -1 to AddFSError themselves make a record without a stored error.
    entry->AddFSError(kind, transfer_.filesController->GetShare().errors->AddError(error).first);
    return entry;
  }

  SyncFileEntry* Invalidated(const std::string& path, bool on = true) {
    SyncFileEntry* entry = entries_.Entry(path);
    entry->SetFlag(0, SyncFileEntry::kInvalidated, on);
    return entry;
  }

  static ErrorInfo SystemError(int32_t number) {
    ErrorInfo error;
    error.system_error = number;
    return error;
  }

  // Members are built from top to bottom and destroyed the other way round, so the fake clock is
  // in place before transfer_ is built, and the clock and the entries outlive it.
  FakeMonotonicSeconds clock_;
  EntryTreeFixture entries_;
  PeersTransfer transfer_;
  WarningEvents events_;
};

// ---- Reasons, switches, saved form and status

TEST_F(FolderStateTest, ReasonsDecideWhatTheFolderMayDo) {
  EXPECT_TRUE(State().CanDownload());
  EXPECT_TRUE(State().CanUpload());

  State().AddStopReasons(FolderState::kStoppedGlobal);
  // The reasons are bits: a global stop does not answer to the user's bit, but it does to the mask
  // for any reason, and it is enough to stop downloads.
  EXPECT_FALSE(State().IsStoppedBy(FolderState::kStoppedByUser));
  EXPECT_TRUE(State().IsStoppedBy(FolderState::kAnyReason));
  EXPECT_FALSE(State().CanDownload());
  State().RemoveStopReasons(FolderState::kStoppedGlobal);

  // A disk without free space stops downloads but lets the folder send.
  State().HandleTransferError(Critical(3, SE_FS_NOT_ENOUGH_FREE_SPACE));
  EXPECT_TRUE(State().HasCriticalError());
  EXPECT_FALSE(State().CanDownload());
  EXPECT_TRUE(State().CanUpload());
  State().SetUploadPaused(true);
  EXPECT_FALSE(State().CanUpload());
  State().SetUploadPaused(false);

  // Any other critical error stops both.
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER));
  EXPECT_FALSE(State().CanUpload());
}

TEST_F(FolderStateTest, SavedKeysComeInTheirOrderWithOnlyTheUserReasons) {
  State().AddPauseReasons(FolderState::kPausedByUser | FolderState::kPausedGlobal);
  State().AddStopReasons(FolderState::kStoppedGlobal);
  // The global pause and the global stop are both set, yet stopped is 0, and paused is 1 for the
  // user's bit alone. The keys are not in byte order, so a change to the order in which Save
  // writes them shows up here.
  EXPECT_EQ(SavedState(State()), "d6:pausedi1e7:stoppedi0e16:mergeWhilePausedi0e6:errorslee");

  PeersTransfer reloaded;
  reloaded.folderState->Load(ParseState(SavedState(State())));
  EXPECT_TRUE(reloaded.folderState->IsPausedBy(FolderState::kPausedByUser));
  EXPECT_FALSE(reloaded.folderState->IsPausedBy(FolderState::kPausedGlobal));
  EXPECT_FALSE(reloaded.folderState->IsStoppedBy(FolderState::kAnyReason));
}

TEST_F(FolderStateTest, TheOlderPauseKeyWinsWhenPresent) {
  struct Case {
    const char* saved;
    bool paused;
  };
  const Case cases[] = {
      {"d15:stopped_by_useri0e6:pausedi1ee", false},
      {"d15:stopped_by_useri1e6:pausedi0ee", true},
      {"d6:pausedi1e16:mergeWhilePausedi1ee", true},
      {"de", false},
  };
  for (const Case& c : cases) {
    PeersTransfer transfer;
    // In the first case stopped_by_user is 0 and paused is 1, and the folder is not paused; the
    // second has them the other way round and it is. Without the older key paused decides, and
    // with neither the folder is not paused.
    transfer.folderState->Load(ParseState(c.saved));
    EXPECT_EQ(transfer.folderState->IsPausedBy(FolderState::kPausedByUser), c.paused) << c.saved;
  }
}

TEST_F(FolderStateTest, OnlyPersistentObjectsAreSavedAndTheyComeBack) {
  State().HandleTransferError(std::make_shared<TransferErrorCleanupFailed>("script failed"));
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER));
  auto locked = std::make_shared<TransferWarningFileLocked>();
  locked->AddFile(PathVector::FromString("/data/f/a.txt", '/'), ErrorInfo());
  State().AddError(locked);
  State().AddConflictFileNameWarning(entries_.Entry("b.txt"), "B.txt");
  ASSERT_EQ(List().size(), 4u);

  // Not ignored yet, the locked files are not saved.
  PeersTransfer first;
  // Of the four listed objects just the failed cleanup comes back: the critical error and the two
  // warnings are left out of the saved text.
  first.folderState->Load(ParseState(SavedState(State())));
  EXPECT_EQ(first.folderState->GetErrorList().size(), 1u);

  State().IgnoreWarning(locked->id);
  PeersTransfer reloaded;
  reloaded.folderState->Load(ParseState(SavedState(State())));
  const FolderState::ErrorList& list = reloaded.folderState->GetErrorList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->GetDescription(), "script failed");
  EXPECT_EQ(list[1]->id, locked->id);
  EXPECT_TRUE(list[1]->IsIgnored());
}

TEST_F(FolderStateTest, StatusKeysComeInByteOrderAndErrorsOnlyWithAShownError) {
  TempFolder folder;
  const auto keys = [&](const FolderState& state) {
    BencEntity status(BENC_DICT);
    state.GetStatus(status);
    // jq prints the keys as they stand in the text, unsorted, so the check covers the order itself
    // and not just the set of keys.
    const std::string path = folder.Write("status.json", status.ToJson());
    return RunTool({"jq", "-c", "keys_unsorted", path}).output;
  };
  const std::string withoutErrors =
      "[\"downloadPaused\",\"mergeWhilePaused\",\"paused\",\"pausedGlobal\",\"pausedTag\","
      "\"stopped\",\"stoppedGlobal\",\"uploadPaused\"]\n";
  State().ReportThrottled();
  EXPECT_EQ(keys(State()), withoutErrors);

  // An ignored error alone does not count.
  auto quiet = std::make_shared<TransferError>(5, SE_FS_NO_FOLDER, "");
  // The mask covers all 32 bits, so the error is left without a single flag and GetStatus does not
  // count it as shown.
  quiet->SetFlag(0xFFFFFFFFu, false);
  State().AddError(quiet);
  EXPECT_EQ(keys(State()), withoutErrors);

  State().HandleTransferError(Critical(3, SE_FS_NOT_ENOUGH_FREE_SPACE));
  EXPECT_EQ(keys(State()),
            "[\"downloadPaused\",\"errors\",\"mergeWhilePaused\",\"paused\",\"pausedGlobal\","
            "\"pausedTag\",\"stopped\",\"stoppedGlobal\",\"uploadPaused\"]\n");
  BencEntity status(BENC_DICT);
  // The errors come in list order, the quiet one of scope 5 first. The throttling warning stands
  // ahead of both in the list and is left out, as it is no error.
  State().GetStatus(status);
  // Every error is listed once one is shown.
  EXPECT_EQ(status.AsDict().Find("errors")->ToJson(),
            "[{\"error\":1000000000100,\"scope\":5},{\"error\":1000000000102,\"scope\":3}]");
}

TEST_F(FolderStateTest, QueriesOnTheList) {
  // An empty list answers with a neutral error, with code 200 and no text, so a caller need not
  // check for emptiness first.
  EXPECT_EQ(State().GetLastErrorInfo().sync_error, SE_NO_ERROR);
  EXPECT_EQ(State().GetLastErrorInfo().http_code, 200);
  EXPECT_TRUE(State().GetLastErrorInfo().message.empty());

  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER, "gone"));
  State().HandleTransferError(Critical(5, SE_FS_NOT_ENOUGH_FREE_SPACE));
  // Not critical, yet it is the last one reported, and GetLastErrorInfo goes by that, not by
  // weight.
  State().HandleTransferError(std::make_shared<TransferError>(4, SE_FS_FOLDER_NOT_EMPTY, ""));
  EXPECT_EQ(State().GetErrorCodeOfScope(3), SE_FS_NO_FOLDER);
  EXPECT_EQ(State().GetErrorCodeOfScope(6), SE_NO_ERROR);
  EXPECT_EQ(State().GetLastErrorInfo().sync_error, SE_FS_FOLDER_NOT_EMPTY);
  EXPECT_EQ(State().GetErrors().size(), 3u);
  EXPECT_EQ(State().GetCriticalErrors().size(), 2u);
  EXPECT_EQ(State().FindErrorById(List()[1]->id), List()[1]);
  EXPECT_EQ(State().FindErrorById(12345), nullptr);
  EXPECT_FALSE(State().HasWarningOfType(TransferWarningBeingThrottled::kType));
}

// ---- The list operations

TEST_F(FolderStateTest, TheSameErrorTwiceIsOneObjectAndOneEvent) {
  LogCapture log(LogCategory::kCore);
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER, "gone"));
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER, "gone"));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(Events(), std::vector<std::string>{Added(List()[0])});
  EXPECT_TRUE(
      log.Contains("FolderState[0000:0000]: Added error=SE_FS_NO_FOLDER, scope=3, active=1, "
                   "description=\"gone\""))
      << testing::PrintToString(log.Lines());
}

TEST_F(FolderStateTest, AMergedReportIsAnnouncedWithTheListedObject) {
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER, "gone"));
  const std::shared_ptr<BaseTransferError> listed = List()[0];
  // The scope matches but the code and text differ, so the listed object is changed in place and
  // announced again, unlike an exact repeat, which fires nothing. The event must carry the listed
  // object's id: the reported object never enters the list, and its id would find nothing.
  State().HandleTransferError(Critical(3, SE_FS_FOLDER_NOT_EMPTY, "full"));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0], listed);
  EXPECT_EQ(State().GetLastErrorInfo().sync_error, SE_FS_FOLDER_NOT_EMPTY);
  // The id the listeners hear of finds the object.
  EXPECT_EQ(Events(), (std::vector<std::string>{Added(listed), Added(listed)}));
  EXPECT_EQ(State().FindErrorById(listed->id), listed);
}

TEST_F(FolderStateTest, ClusterResizeErrorsGetTheRestartText) {
  transfer_.haGroupName = "alpha";
  // The reported text is replaced by the one with the group's name, and the error is listed as not
  // critical although it arrives as a TransferCriticalError.
  State().HandleTransferError(Critical(6, SE_CLUSTER_VERSION_IS_OLD, "whatever"));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->GetDescription(),
            "Changing the size of High availability group alpha was not processed properly for "
            "this Agent. Please restart the Agent.");
  EXPECT_FALSE(List()[0]->IsCritical());
}

TEST_F(FolderStateTest, ReportsDuringShutdownAreDroppedOnlyForCloudFolders) {
  LogCapture log(LogCategory::kCore);
  const ShuttingDown shuttingDown;
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER));
  EXPECT_EQ(List().size(), 1u);

  // From here on the folder counts as a cloud folder, and both kinds of report, an error and
  // throttling, leave the list at the one object it had.
  transfer_.storageBridge = std::make_shared<CloudBridge>();
  State().HandleTransferError(Critical(4, SE_FS_NO_FOLDER));
  State().ReportThrottled();
  EXPECT_EQ(List().size(), 1u);
  EXPECT_TRUE(log.Contains("FolderState[0000:0000]: Error ignored during shutdown error="));
}

TEST_F(FolderStateTest, ClearingTakesErrorsOfTheScopeAndLeavesWarnings) {
  State().HandleTransferError(Critical(2, SE_FS_NO_FOLDER));
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER));
  State().AddConflictFileNameWarning(entries_.Entry("a"), "A");  // warning type 14
  State().HandleTransferError(Critical(14, SE_FS_NO_FOLDER));
  // ClearError needs scope and code to match, so this call removes nothing. The next one takes the
  // error of scope 14 but not the warning of type 14: scopes and types are separate numbers that
  // may coincide.
  State().ClearError(3, SE_FS_FOLDER_NOT_EMPTY);
  EXPECT_EQ(List().size(), 4u);
  State().ClearErrorsOfScope(14);
  State().ClearError(3, SE_FS_NO_FOLDER);
  ASSERT_EQ(List().size(), 2u);
  EXPECT_EQ(State().GetErrorCodeOfScope(2), SE_FS_NO_FOLDER);
  EXPECT_TRUE(State().HasWarningOfType(TransferWarningConflictFileName::kType));
}

TEST_F(FolderStateTest, IgnoringFoldsIgnoredWarningsOfATypeIntoTheOldest) {
  State().UpdateFileWarnings(WithRecord("a.txt", 1, ErrorInfo()));
  const std::shared_ptr<BaseTransferError> older = List()[0];
  State().IgnoreWarning(older->id);
  // An ignored warning takes no new files, so b.txt opens a second warning of the same type.
  State().UpdateFileWarnings(WithRecord("b.txt", 1, ErrorInfo()));
  ASSERT_EQ(List().size(), 2u);
  const std::shared_ptr<BaseTransferError> newer = List()[1];
  Events().clear();

  // The older ignored warning absorbs b.txt and its count goes to 2. Just the newer one's removal
  // is announced, so a listener has to let go of that id.
  State().IgnoreWarning(newer->id);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0], older);
  EXPECT_EQ(older->GetCount(), 2u);
  EXPECT_EQ(Events(), std::vector<std::string>{Removed(newer)});
}

TEST_F(FolderStateTest, ListingWarningsDropsThoseThatHoldNothing) {
  State().UpdateFileWarnings(WithRecord("a.txt", 1, ErrorInfo()));
  auto empty = std::make_shared<TransferWarningReadACL>();
  State().AddError(empty);
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER));
  Events().clear();

  BencEntity warnings(BENC_LIST);
  // Asking for the warnings can change the list: the one without files is removed and announced on
  // the way. Code that is walking the list must therefore not call this in between.
  State().SerializeWarnings(warnings, true, false, 0);
  EXPECT_EQ(warnings.AsList().GetCount(), 1u);
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(Events(), std::vector<std::string>{Removed(empty)});

  BencEntity errors(BENC_LIST);
  State().SerializeErrors(errors);
  EXPECT_EQ(errors.AsList().GetCount(), 1u);
}

TEST_F(FolderStateTest, TheEntriesLimitStopsWarningsGrowing) {
  State().SetEntriesLimit(2);
  // The third file is dropped, not put into a second warning: one warning with a count of 2
  // remains.
  for (const char* path : {"a", "b", "c"})
    State().UpdateFileWarnings(WithRecord(path, 1, ErrorInfo()));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->GetCount(), 2u);
}

TEST_F(FolderStateTest, LookupsByIdAnswerOnlyForTheirKind) {
  State().UpdateFileWarnings(WithRecord("a.txt", 1, ErrorInfo()));
  State().HandleTransferError(Critical(3, SE_FS_NO_FOLDER));
  const uint64_t warningId = List()[0]->id;
  const uint64_t errorId = List()[1]->id;

  BencEntity tree(BENC_DICT);
  // The id belongs to a warning about locked files, so the lookup fails and leaves an error code
  // in the answer. SerializeWarning, given the id of an error, leaves its answer empty instead.
  EXPECT_FALSE(State().GetInvalidatedFilesTree(tree, warningId, true, "", 0, 10));
  EXPECT_EQ(tree.ToJson(), "{\"error\":1000000000022}");

  BencEntity error(BENC_DICT);
  State().SerializeWarning(error, errorId, true, 0);
  EXPECT_EQ(error.ToJson(), "{}");
  BencEntity warning(BENC_DICT);
  State().SerializeWarning(warning, warningId, false, 0);
  EXPECT_EQ(warning.AsDict().GetInt("warning_type", 0), 2);

  // Ignoring an error changes nothing.
  State().IgnoreWarning(errorId);
  EXPECT_FALSE(List()[1]->IsIgnored());
}

// ---- Warnings the folder raises itself

TEST_F(FolderStateTest, ConflictsGoToTheWarningThatIsNotIgnored) {
  SyncFileEntry* a = entries_.Entry("a.txt");
  State().AddConflictWarning(a);
  State().AddConflictWarning(a);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->GetCount(), 1u);

  State().IgnoreWarning(List()[0]->id);
  // The ignored warning already holds a.txt, so reporting it again raises nothing; b.txt is not in
  // it and opens a new one.
  State().AddConflictWarning(a);
  EXPECT_EQ(List().size(), 1u);
  State().AddConflictWarning(entries_.Entry("b.txt"));
  ASSERT_EQ(List().size(), 2u);
  EXPECT_FALSE(List()[1]->IsIgnored());

  State().AddConflictWarning(nullptr);
  EXPECT_EQ(List().size(), 2u);
}

TEST_F(FolderStateTest, ModifiedFilesAnswerWhetherTheyAreShown) {
  SyncFileEntry* a = entries_.Entry("a.txt");
  EXPECT_TRUE(State().AddFileModifiedWarning(*a));
  State().IgnoreWarning(List()[0]->id);
  // False tells the caller that the file sits in an ignored warning and is not shown.
  EXPECT_FALSE(State().AddFileModifiedWarning(*a));
  EXPECT_TRUE(State().AddFileModifiedWarning(*entries_.Entry("b.txt")));
}

TEST_F(FolderStateTest, ConflictingNamesArriveWithTheirFirstFile) {
  // An empty name is turned away without a warning, so none gets listed this way that has no file
  // to name.
  State().AddConflictFileNameWarning(entries_.Entry("a"), "");
  EXPECT_TRUE(List().empty());
  State().AddConflictFileNameWarning(entries_.Entry("a"), "A");
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->GetDescription(), "There is unresolved file name conflict on file 'A'");
  State().AddConflictFileNameWarning(entries_.Entry("b"), "B");
  EXPECT_EQ(List()[0]->GetCount(), 2u);
}

TEST_F(FolderStateTest, ThrottlingCountsEachRequestAndLeavesAfterQuietMinutes) {
  State().ReportThrottled();
  ASSERT_EQ(List().size(), 1u);
  const std::shared_ptr<BaseTransferError> warning = List()[0];
  EXPECT_EQ(warning->GetDescription(),
            "Current number of requests (1) to Sharepoint Online exceeded the possible limit, "
            "Quorvex Agent will be temporarily throttled.");
  State().Tick();
  clock_.Advance(10);
  // This request moves the start of the quiet time to second 10, which is why the loop below
  // counts from here. The rechecks fall on seconds 20, 30 and so on, and the one at 310 is the
  // first with 300 quiet seconds behind it.
  State().ReportThrottled();
  State().Tick();
  EXPECT_EQ(static_cast<TransferWarningBeingThrottled&>(*warning).GetRequestCount(), 2u);

  // Rechecks come every 10 seconds; the warning goes at the first one 300
  // seconds after the last request.
  int64_t removedAfter = 0;
  // The bound of 320 leaves room for two more rechecks, so a late removal shows its second and a
  // missing one shows 0.
  for (int64_t second = 1; second <= 320 && removedAfter == 0; ++second) {
    clock_.Advance(1);
    State().Tick();
    if (List().empty()) removedAfter = second;
  }
  EXPECT_EQ(removedAfter, 300);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Events().back(), Removed(warning));
}

TEST_F(FolderStateTest, RechecksRunEveryIntervalFromTheFirstTick) {
  // A warning whose check counts its calls.
  class Counted : public TransferWarningFileLocked {
   public:
    int32_t Refresh(BaseTransfer* transfer, bool recheck) override {
      ++calls;
      return TransferWarningFileLocked::Refresh(transfer, recheck);
    }
    int calls = 0;
  };
  State().Tick();  // an empty list changes nothing
  auto warning = std::make_shared<Counted>();
  warning->AddFile(PathVector::FromString("/data/f/a", '/'), ErrorInfo());
  State().AddError(warning);
  // Same second as the tick on the empty list: had that one started the interval, no check would
  // run now. From this tick the next check is due after 10 seconds, so the tick at 9 runs none.
  State().Tick();
  EXPECT_EQ(warning->calls, 1);
  clock_.Advance(9);
  State().Tick();
  EXPECT_EQ(warning->calls, 1);
  clock_.Advance(1);
  State().Tick();
  EXPECT_EQ(warning->calls, 2);
  // Runs the checks at once, without waiting for the interval.
  State().RecheckErrors();
  EXPECT_EQ(warning->calls, 3);
}

TEST_F(FolderStateTest, PeerClockWarningsFollowThePeersLastError) {
  PeerID id = PeerID::NewRandom();
  auto peer = std::make_shared<SyncPeer>(id);
  peer->SetLastError(SE_MC_EXCESSIVE_TIME_DIFF);
  transfer_.SetPeers({peer});
  // The warning is raised or dropped by these calls, from the peer's last error at that moment;
  // two in a row for one peer give one warning and one event.
  State().UpdatePeerTimeDiffWarning(peer);
  State().UpdatePeerTimeDiffWarning(peer);
  ASSERT_EQ(List().size(), 1u);
  const std::shared_ptr<BaseTransferError> warning = List()[0];
  EXPECT_EQ(warning->Refresh(&transfer_, false), BaseTransferError::kRefreshUnchanged);

  peer->SetLastError(SE_NO_ERROR);
  State().UpdatePeerTimeDiffWarning(peer);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{Added(warning), Removed(warning)}));
}

// ---- Warnings of the entries' records

TEST_F(FolderStateTest, FileWarningsFollowTheEntriesRecords) {
  SyncFileEntry* a = WithRecord("a.txt", 13, SystemError(5));
  // This record has no stored error, so the warning made from it shows the other record's error 5.
  // Kind 1 ends up in the first warning, type 2, although its record was added second.
  a->AddFSError(1, -1);
  State().UpdateFileWarnings(a);
  ASSERT_EQ(List().size(), 2u);
  // Both list a.txt with the first stored error that is one.
  for (const auto& error : List()) {
    const auto& files = static_cast<const TransferWarningFiles&>(*error).GetFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files.begin()->second.error.system_error, 5);
  }
  EXPECT_EQ(static_cast<const TransferWarning&>(*List()[0]).GetWarningType(), 2);
  EXPECT_EQ(List()[0]->GetDescription(),
            "File 'a.txt' is opened by another application, agent can't process it. "
            "(Input/output error(5))");

  SyncFileEntry* b = WithRecord("b.txt", 1, ErrorInfo());
  State().UpdateFileWarnings(b);
  EXPECT_EQ(List()[0]->GetCount(), 2u);

  const std::shared_ptr<BaseTransferError> locked = List()[0];
  a->RemoveFSError(1);
  // With the record gone, reporting the entry again takes it out of the warning: the count goes
  // from 2 to 1, and the warning is removed once b.txt leaves too. The one for kind 13 stays.
  State().UpdateFileWarnings(a);
  EXPECT_EQ(locked->GetCount(), 1u);
  b->RemoveFSError(1);
  State().UpdateFileWarnings(b);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(Events().back(), Removed(locked));
}

TEST_F(FolderStateTest, AFullRecheckDropsDownloadErrorsWhoseFilesMovedOn) {
  SyncFileEntry* a = WithRecord("a.txt", 8, ErrorInfo());
  a->SetState(SyncFileEntry::kStateCreated);
  State().UpdateFileWarnings(a);
  ASSERT_EQ(List().size(), 1u);
  const std::shared_ptr<BaseTransferError> error = List()[0];
  EXPECT_EQ(error->GetDescription(), "Cannot download /data/f/a.txt, error=File name too long(36)");
  // Shown while the entry still fails.
  State().RecheckErrors();
  EXPECT_EQ(List().size(), 1u);
  // The entry is gone from the folder: the download error holds nothing.
  a->SetState(SyncFileEntry::kStateDeleted);
  State().RecheckErrors();
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Events().back(), Removed(error));
}

TEST_F(FolderStateTest, OnlyFoldersGetTheCantListWarning) {
  State().UpdateFileWarnings(WithRecord("file", 12, ErrorInfo()));
  EXPECT_TRUE(List().empty());
  SyncFileEntry* folder = WithRecord("dir", 12, ErrorInfo());
  // The type must be set before the entry is reported, since kind 12 gives a warning for folders
  // and nothing for files.
  folder->SetType(SyncFileEntry::kTypeFolder);
  State().UpdateFileWarnings(folder);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(static_cast<const TransferWarning&>(*List()[0]).GetWarningType(), 18);
}

TEST_F(FolderStateTest, ARecordOfKind8ReportedTwiceIsOneFolderError) {
  SyncFileEntry* a = WithRecord("a.txt", 8, ErrorInfo());
  // With kind 8 on the entry the record of kind 1 gets no warning of its own, whereas kinds 13 and
  // 1 together give two.
  a->AddFSError(1, -1);
  State().UpdateFileWarnings(a);
  State().UpdateFileWarnings(a);
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->type, BaseError::kError);
  EXPECT_EQ(static_cast<const TransferError&>(*List()[0]).GetScope(), 8);
  EXPECT_EQ(State().GetFileEntryErrors(true).size(), 1u);

  // Another entry's record joins the same error.
  State().UpdateFileWarnings(WithRecord("b.txt", 8, ErrorInfo()));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->GetCount(), 2u);
  // One event for a.txt and one for b.txt joining, both with the id of the one error. The repeated
  // report of a.txt added none.
  EXPECT_EQ(Events(), (std::vector<std::string>{Added(List()[0]), Added(List()[0])}));
}

// ---- Invalidated files

TEST_F(FolderStateTest, IgnoringAnInvalidatedPathMovesItIntoTheIgnoredWarning) {
  State().UpdateInvalidatedFiles(Invalidated("a/x.txt"));
  State().UpdateInvalidatedFiles(Invalidated("b.txt"));
  ASSERT_EQ(List().size(), 1u);
  const std::shared_ptr<BaseTransferError> active = List()[0];
  EXPECT_EQ(active->GetCount(), 2u);

  EXPECT_FALSE(State().IgnoreInvalidatedFilesPath(active->id, "c.txt"));
  // A folder's path takes what is held below it, here a/x.txt, into a new ignored warning; b.txt
  // stays in the active one. A path the warning does not hold, like c.txt above, is refused.
  EXPECT_TRUE(State().IgnoreInvalidatedFilesPath(active->id, "a"));
  ASSERT_EQ(List().size(), 2u);
  EXPECT_TRUE(List()[1]->IsIgnored());
  EXPECT_EQ(List()[1]->GetCount(), 1u);
  EXPECT_EQ(active->GetCount(), 1u);

  // A path the ignored warning holds stays out of the active one.
  State().UpdateInvalidatedFiles(Invalidated("a/x.txt"));
  EXPECT_EQ(active->GetCount(), 1u);

  // The last path of the active warning takes it away.
  EXPECT_TRUE(State().IgnoreInvalidatedFilesPath(active->id, "b.txt"));
  ASSERT_EQ(List().size(), 1u);
  EXPECT_EQ(List()[0]->GetCount(), 2u);
  EXPECT_EQ(Events().back(), Removed(active));

  // Entries no longer invalidated leave the ignored warning, which goes.
  State().UpdateInvalidatedFiles(Invalidated("a/x.txt", false));
  State().UpdateInvalidatedFiles(Invalidated("b.txt", false));
  EXPECT_TRUE(List().empty());
}

TEST_F(FolderStateTest, IgnoringAnInvalidatedPathNeedsSuchAWarningAndAReadOnlyFolder) {
  State().UpdateFileWarnings(WithRecord("locked.txt", 1, ErrorInfo()));
  EXPECT_FALSE(State().IgnoreInvalidatedFilesPath(List()[0]->id, "locked.txt"));

  State().UpdateInvalidatedFiles(Invalidated("a.txt"));
  const uint64_t id = List()[1]->id;
  for (const Secrets::String& secret : {SyncSecret::GenerateNew(), SyncSecret::GenerateNewV4()}) {
    transfer_.folderKey = FolderKey::FromSecretString(secret, 1);
    ASSERT_NE(transfer_.folderKey, nullptr);
    // A folder with a key from either generated secret refuses, and a.txt stays in the warning;
    // the last call, made with no key, can therefore still move it.
    EXPECT_FALSE(State().IgnoreInvalidatedFilesPath(id, "a.txt"));
  }
  transfer_.folderKey = nullptr;
  EXPECT_TRUE(State().IgnoreInvalidatedFilesPath(id, "a.txt"));
}

// ---- Trackers

TEST_F(FolderStateTest, ATrackerWarningIsAnnouncedThirtySecondsAfterItsFirstReport) {
  LogCapture log(LogCategory::kCore);
  // The warning is listed at once but not active, so listeners hear nothing during the first 30
  // seconds.
  State().OnTrackerError(Tracker(0x7F000001), {{0, Refused("refused")}});
  ASSERT_EQ(List().size(), 1u);
  const std::shared_ptr<BaseTransferError> warning = List()[0];
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(log.Contains("FolderState[0000:0000]: Added warning=8, ignored=0, active=0"));

  // The same errors with other texts change nothing.
  log.Clear();
  State().OnTrackerStatus(Tracker(0x7F000001), {{0, Refused("other text")}});
  EXPECT_EQ(log.Count(), 0u);

  clock_.Advance(29);
  State().Tick();
  EXPECT_TRUE(Events().empty());
  clock_.Advance(1);
  // The last tick was a second ago, so the announcement does not wait for the ten seconds between
  // rechecks.
  State().Tick();
  EXPECT_EQ(Events(), std::vector<std::string>{Added(warning)});
  EXPECT_EQ(warning->GetDescription().rfind("Failed to connect to tracker: ", 0), 0u);

  // A tracker that answers with peers clears its errors first.
  State().OnTrackerPeers(Tracker(0x7F000001), 3);
  EXPECT_TRUE(List().empty());
  EXPECT_EQ(Events(), (std::vector<std::string>{Added(warning), Removed(warning), "peers 3"}));
}

TEST_F(FolderStateTest, ATrackerThatRecoversBeforeItsWarningShowsLeavesNoTrace) {
  State().OnTrackerError(Tracker(0x7F000001), {{0, Refused("refused")}});
  State().ClearTrackerErrors();
  // Clearing leaves the warning alone while the folder uses trackers; it is the empty set of
  // errors for the tracker that takes it away. Since it was never announced, its removal is not
  // announced either.
  EXPECT_EQ(List().size(), 1u);
  State().OnTrackerError(Tracker(0x7F000001), {});
  EXPECT_TRUE(List().empty());
  EXPECT_TRUE(Events().empty());

  // A folder that no longer uses trackers drops the warning at the
  // discovery's next call.
  State().OnTrackerError(Tracker(0x7F000001), {{0, Refused("refused")}});
  transfer_.settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*transfer_.settings);
  BencEntity off;
  off.SetBool(false);
  ASSERT_TRUE(
      transfer_.settings->SetValue(TransferSettings::kFolderDefaultsUseTracker, &off, nullptr));
  // With the tracker setting off, the same call that left the warning in place above now removes
  // it.
  State().ClearTrackerErrors();
  EXPECT_TRUE(List().empty());
}

}  // namespace
