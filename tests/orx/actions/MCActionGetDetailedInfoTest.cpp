/*
 * Checks the console action get_detailed_info, whose reply carries a snapshot of the agent and its
 * folders, and the date format that the snapshot uses. The fixture tests register folders with the
 * core manager, ask through the console, unwrap the answer with InfoOf and compare it with the
 * objects they set up. The fixture holds the core lock throughout and empties the manager before
 * destroying it. An answer does not follow later changes, so a test that alters a folder has to
 * ask again.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "orx/actions/MCActionsHandler.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RecordingConsole.h"
#include "support/ScopedEnv.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "util/BencodedDict.h"

namespace {

// The answer is a JSON text inside the reply's own JSON, hence the two parses. Callers check
// IsDict first, so that a refused request fails with the reply shown.
BencEntity InfoOf(const std::string& reply) {
  return BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
}

// Changing TZ alone is not enough: tzset makes the C library read it. The zone loaded here can
// outlast the restored variable, which is why the caller runs tzset once more at its end.
std::string DateIn(const char* zone, time_t when) {
  ScopedEnv tz("TZ", zone);
  tzset();
  std::string date = MCActionsHandler::FormatLocalDate(when);
  return date;
}

TEST(MCActionGetDetailedInfoDateTest, TheOffsetIsWholeHoursWithItsSign) {
  const time_t when = 1767052800;  // 2025-12-30 00:00:00 UTC
  EXPECT_EQ(DateIn("UTC", when), "2025/12/30 00:00:00 GMT+0");
  // The zone is 5:30 ahead of UTC: the clock time shows the half hour, but the offset drops it and
  // reads +5.
  EXPECT_EQ(DateIn("Asia/Kolkata", when), "2025/12/30 05:30:00 GMT+5");
  // POSIX zone names count westward as positive, so Etc/GMT+5 lies five hours behind UTC and
  // prints as GMT-5.
  EXPECT_EQ(DateIn("Etc/GMT+5", when), "2025/12/29 19:00:00 GMT-5");
  // Half an hour west still counts as the zero hour, with its plus sign.
  EXPECT_EQ(DateIn("XXX+0:30", when), "2025/12/29 23:30:00 GMT+0");
  // Loads the process's own zone again for the tests that follow.
  tzset();
}

class MCActionGetDetailedInfoTest : public ::testing::Test {
 protected:
  // Started as the agent is, so that a change can be saved.
  MCActionGetDetailedInfoTest() : manager_(SyncManager::Create()) {
    // A fatal assertion cannot be used in a constructor, so a failed load is recorded and the
    // set-up goes on.
    EXPECT_TRUE(manager_->LoadStateFile());
    manager_->ApplyState();
  }
  ~MCActionGetDetailedInfoTest() override {
    // The list is fetched anew in each round because a removal changes it. The cast holds because
    // these tests register nothing but TestTransfer objects, and removable is set before each
    // removal.
    while (!manager_->GetAllTransfers().empty()) {
      auto* transfer = static_cast<TestTransfer*>(manager_->GetAllTransfers().front());
      transfer->removable = true;
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  // Members are built in this order, so the storage folder, the clock and the core lock are in
  // place when the manager is created, and the console comes after it.
  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
  RecordingConsole console_;
};

TEST_F(MCActionGetDetailedInfoTest, TheSnapshotHasItsFourPartsAndLeavesDeletedFoldersOut) {
  const std::string empty =
      console_.Ask(R"({"m":"action","action":"get_detailed_info","token":"d"})");
  BencEntity info = InfoOf(empty);
  ASSERT_TRUE(info.IsDict()) << empty;
  std::string keys;
  // Joining the keys lets one comparison catch a missing part as well as an extra one.
  for (const auto& [key, value] : info.GetMapUnchecked()) keys += key + " ";
  EXPECT_EQ(keys, "base settings trackers transfers ");
  EXPECT_EQ(info.AsDict().Find("transfers")->AsList().GetCount(), 0u);
  const BencodedDict& base = info.AsDict().Find("base")->AsDict();
  EXPECT_TRUE(base.Find("errors")->IsList());
  EXPECT_TRUE(std::regex_match(base.GetString("date"),
                               std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} GMT[+-]?\d+$)")))
      << base.GetString("date");

  // The new name is checked further down, in the base part of the second snapshot.
  EXPECT_EQ(console_.Ask(R"({"m":"action","action":"set_device_name","token":"n","name":"box-2"})"),
            R"({"m":"action","token":"n"})");
  auto* kept = new TestTransfer(BaseTransfer::kSyncFolder, 1, 1);
  // The folder's settings start from the agent's current ones and then change a single value. The
  // last check expects just that value under sett, not the whole set.
  kept->settings = std::make_shared<TransferSettings>(console_.Context()->settings.Get());
  ASSERT_TRUE(kept->settings->SetValueFromText(TransferSettings::kMcRestrictedAccess, "true"));
  manager_->RegisterSyncFolder(kept);
  auto* deleted = new TestTransfer(BaseTransfer::kSyncFolder, 2, 1);
  // Marked before it is registered, so the single entry counted below must be the kept folder.
  deleted->SetDeletePending(true);
  manager_->RegisterSyncFolder(deleted);
  info = InfoOf(console_.Ask(R"({"m":"action","action":"get_detailed_info","token":"d"})"));
  EXPECT_EQ(info.AsDict().Find("base")->AsDict().GetString("name"), "box-2");
  const BencodedList& transfers = info.AsDict().Find("transfers")->AsList();
  ASSERT_EQ(transfers.GetCount(), 1u);
  const BencodedDict& entry = transfers.ElementAt(0)->AsDict();
  EXPECT_EQ(entry.GetString("id"), kept->GetFolderIdString());
  EXPECT_EQ(entry.GetString("type"), "folder");
  // This folder was given no files controller, so its entry has no fs part.
  EXPECT_EQ(entry.Find("fs"), nullptr);
  ASSERT_NE(entry.Find("sett"), nullptr);
  EXPECT_EQ(entry.Find("sett")->ToJson(), R"({"mc_restricted_access":true})");
}

// A folder's entry lists the errors the console is to hear of (not one
// whose report flag is off), its size counters as zeros while it has none
// and its peers; "base" names the agent's own peer id.
TEST_F(MCActionGetDetailedInfoTest, AFolderShowsItsReportedErrorsSizeAndPeers) {
  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 1, 1);
  manager_->RegisterSyncFolder(folder);
  auto reported = std::make_shared<TransferError>(TransferError::kScopeNotCritical,
                                                  SE_OPERATION_DENIED, "disk is read-only");
  folder->folderState->AddError(reported);
  auto hidden = std::make_shared<TransferError>(TransferError::kScopeScripts, SE_UNKNOWN_ERROR,
                                                "script failed");
  // With this flag off the error stays in the folder's state but is kept out of the answer.
  hidden->SetFlag(BaseTransferError::kFlagReported, false);
  folder->folderState->AddError(hidden);
  // Both errors are really stored, so the one missing from the answer was left out by the snapshot
  // and not dropped by AddError.
  ASSERT_EQ(folder->folderState->GetErrorList().size(), 2u);

  const std::string reply =
      console_.Ask(R"({"m":"action","action":"get_detailed_info","token":"d"})");
  const BencEntity info = InfoOf(reply);
  ASSERT_TRUE(info.IsDict()) << reply;
  const BencodedList& transfers = info.AsDict().Find("transfers")->AsList();
  ASSERT_EQ(transfers.GetCount(), 1u) << reply;
  const BencodedDict& entry = transfers.ElementAt(0)->AsDict();
  std::string keys;
  for (const auto& [key, value] : entry.AsEntity().GetMapUnchecked()) keys += key + " ";
  // Neither fs nor sett appears, since this folder has no files controller and no settings of its
  // own.
  EXPECT_EQ(keys, "errors id name peers priority size statistics status type ");
  ASSERT_TRUE(entry.Find("errors")->IsList());
  // The id and the time are taken from the error object, as they are not fixed values. Comparing
  // the whole array also proves that the hidden error is absent.
  EXPECT_EQ(entry.Find("errors")->ToJson(),
            R"([{"code":"SE_OPERATION_DENIED","description":"disk is read-only","id":)" +
                std::to_string(reported->id) + R"(,"updateTime":)" +
                std::to_string(reported->last_updated) + "}]");
  // Without this, a time that was never set would match itself as 0 above.
  EXPECT_NE(reported->last_updated, 0);
  EXPECT_EQ(entry.Find("size")->ToJson(),
            R"({"selected_bytes":0,"selected_files_count":0,"synced_bytes":0,)"
            R"("synced_files_count":0,"total_bytes":0,"total_files_count":0})");
  EXPECT_EQ(entry.Find("peers")->ToJson(), "[]");

  const std::string peerId = info.AsDict().Find("base")->AsDict().GetString("peerid");
  EXPECT_EQ(peerId, PeerID::GetCurrent().ToString());
  // Rules out that the two ids agree only because both are empty.
  EXPECT_FALSE(peerId.empty());
}

// The folder's files controller: its entries with error records (a locked
// file and an unreadable one, the locked one with two records), its
// invalidated files and its tree's pool.
TEST_F(MCActionGetDetailedInfoTest, TheFilesControllerCountsItsEntriesInErrorAndItsTree) {
  FakeFilesController::Options options;
  options.writeAccess = false;
  FakeFilesController fake(options);
  fake.Install();
  SyncFileEntry* locked = fake.AddFile("locked.bin", 10, 1700000000);
  SyncFileEntry* unreadable = fake.AddFile("unreadable.bin", 10, 1700000000);
  SyncFileEntry* edited = fake.AddFile("edited.bin", 10, 1700000000);
  fake.AddFile("plain.bin", 10, 1700000000);
  SyncFilesController& controller = fake.Controller();
  // Builds an error record of the given kind for the fake's share from a system error number.
  const auto record = [&](uint32_t kind, int error) {
    return SyncFileEntry::MakeFSError(kind, fake.Share(), ErrorInfo::FromSystemError(error));
  };
  // Kinds: 1 locked, 2 denied, 14 unreadable.
  ASSERT_TRUE(controller.AddEntryFSError(locked, record(1, SyncFileEntry::kLockedSystemError)));
  ASSERT_TRUE(controller.AddEntryFSError(locked, record(2, EACCES)));
  ASSERT_TRUE(controller.AddEntryFSError(unreadable, record(14, EIO)));
  fake.Strategy().SetInvalidated(edited, true, false);

  auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 1, 1);
  folder->filesController = fake.Shared();
  manager_->RegisterSyncFolder(folder);
  // Asks for a fresh snapshot and returns a copy of the first folder's fs part, because the
  // pointer leads into a document that ends with the call. A missing part gives an empty entity,
  // which the IsDict check then catches.
  const auto fsOf = [&] {
    const std::string reply =
        console_.Ask(R"({"m":"action","action":"get_detailed_info","token":"d"})");
    const BencEntity info = InfoOf(reply);
    const BencEntity* fs =
        info.IsDict() ? info.AsDict().Find("transfers")->AsList().ElementAt(0)->AsDict().Find("fs")
                      : nullptr;
    return fs != nullptr ? BencEntity(*fs) : BencEntity();
  };
  BencEntity fs = fsOf();
  ASSERT_TRUE(fs.IsDict());
  // Three records were added but to two entries, and both counters say 2: they count entries, not
  // records. The default of -1 makes a missing key fail the comparison.
  EXPECT_EQ(fs.AsDict().GetInt("locked_files", -1), 2);
  EXPECT_EQ(fs.AsDict().GetInt("fs_errors_number", -1), 2);
  EXPECT_EQ(fs.AsDict().GetInt("invalidated_files", -1), 1);
  const int64_t allocated = fs.AsDict().GetInt64("tree_allocated_size", -1);
  EXPECT_GT(allocated, 0);
  // The sizes must equal the tree's own figures, and the unused part can be at most the whole.
  EXPECT_EQ(allocated, static_cast<int64_t>(controller.GetTree().GetAllocatedBytes()));
  EXPECT_EQ(fs.AsDict().GetInt64("tree_unused_size", -1),
            static_cast<int64_t>(controller.GetTree().GetFreeBytes()));
  EXPECT_LE(fs.AsDict().GetInt64("tree_unused_size", -1), allocated);

  // The unreadable file read again, the edit taken back: the counts follow.
  controller.ClearEntryFSErrors(unreadable);
  fake.Strategy().SetInvalidated(edited, false, false);
  fs = fsOf();
  EXPECT_EQ(fs.AsDict().GetInt("locked_files", -1), 1);
  EXPECT_EQ(fs.AsDict().GetInt("fs_errors_number", -1), 1);
  EXPECT_EQ(fs.AsDict().GetInt("invalidated_files", -1), 0);
  // The folder lives until the fixture's destructor, while the fake ends with this test, so the
  // folder gives up its share of the controller first.
  folder->filesController.reset();
}

}  // namespace
