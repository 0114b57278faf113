/*
 * Changes a transfer's settings and checks what reaches its folder state, its log lines and its
 * listeners. The fixture hangs the transfer's settings node below a root of defaults and makes the
 * transfer listen to it, so changes at either level can be followed to the transfer.
 * UpdateSettingsFromDict takes a whole dictionary and PatchSettingsFromDict a partial one; while
 * the files controller is not loaded both wait for OnFilesControllerInitialized, and afterwards
 * they apply at once. The known hosts test builds the same arrangement by hand around a transfer
 * class of its own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "net/KnownHosts.h"
#include "support/LogCapture.h"
#include "support/TransferEventRecorder.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

namespace {

using Events = std::vector<std::string>;

// A folder with its own settings node below a root of defaults, listening to
// it as the lifecycle makes it do.
class TransferSettingsTest : public testing::Test {
 protected:
  TransferSettingsTest() {
    // The defaults are in place before the transfer listens, so registering them causes no
    // notifications to it.
    TransferSettings::RegisterDefaults(*root_);
    transfer_.settings = std::make_shared<TransferSettings>(root_);
    transfer_.settings->AddListener(&transfer_);
    transfer_.AddListener({&recorder_, "recorder"});
  }
  // The settings node holds a plain pointer to the transfer, so the listener is removed while the
  // transfer is still whole and before its reference to the node is dropped.
  ~TransferSettingsTest() override {
    transfer_.filesController.reset();
    transfer_.settings->RemoveListener(&transfer_);
    transfer_.settings.reset();
  }

  // ASSERT leaves this helper alone and not the calling test: a refused value marks the test as
  // failed, but its next lines still run.
  void Set(uint64_t index, const char* text) {
    ASSERT_TRUE(transfer_.settings->SetValueFromText(index, text));
  }
  // The transfer's lines (prefix "SF[") the capture holds, then forgets.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    for (const std::string& line : capture_.Lines()) {
      // Cuts off everything up to the first "]: ". A line ending in "SF[ab]: reset" would be kept
      // as "reset", so the expected texts need no folder tag.
      if (line.find("SF[") != std::string::npos) lines.push_back(line.substr(line.find("]: ") + 3));
    }
    // Forgetting the lines lets a test call this once to discard earlier output and again to get
    // what a single step logged.
    capture_.Clear();
    return lines;
  }

  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  BaseTransfer transfer_{BaseTransfer::kSyncFolder};
  TransferEventRecorder recorder_;
  LogCapture capture_{0xFFFFFFFFu};
};

TEST_F(TransferSettingsTest, RestartRequiredSettingsAreListedUntilTheyGoBack) {
  // lines is the full output expected of the step, so an empty list demands silence. waiting is
  // the number of settings pending a restart after it.
  struct Step {
    uint64_t index;
    const char* value;
    std::vector<std::string> lines;
    size_t waiting;
  };
  // The steps build on each other and cannot be reordered. The pending count goes 1, 1, 2, 1: the
  // second journal change adds nothing, the synchronous mode joins, and "WAL", the value in
  // effect, takes the journal mode out. The wording "already requested" depends on the journal
  // mode still waiting at that point.
  const Step steps[] = {
      {TransferSettings::kDbJournalMode,
       "DELETE",
       {"setting 'db_journal_mode' has been updated, a core restart will be requested"},
       1},
      // A further change keeps the value in effect: nothing to say.
      {TransferSettings::kDbJournalMode, "TRUNCATE", {}, 1},
      {TransferSettings::kDbSynchronousMode,
       "1",
       {"setting 'db_synchronous_mode' has been updated, a core restart already requested"},
       2},
      {TransferSettings::kDbJournalMode,
       "WAL",
       {"setting 'db_journal_mode' reset to applied value"},
       1},
      // Not a restart-required setting.
      {TransferSettings::kFolderRescanInterval, "60", {}, 1},
  };
  // Discards what was logged while the fixture was set up.
  TakeLines();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.value);
    Set(step.index, step.value);
    EXPECT_EQ(TakeLines(), step.lines);
    EXPECT_EQ(transfer_.GetRestartPendingSettings().size(), step.waiting);
  }
  const auto& waiting = transfer_.GetRestartPendingSettings();
  // Checked with ASSERT because the at() below would throw for a missing name.
  ASSERT_TRUE(waiting.contains("db_synchronous_mode"));
  // The value in effect before the first change.
  EXPECT_EQ(dynamic_cast<const TransferSettings::TypedVal<int>&>(*waiting.at("db_synchronous_mode"))
                .GetValue(),
            2);
}

TEST_F(TransferSettingsTest, AnAncestorsChangeReachesTheTransferUnlessItOverridesIt) {
  // The folder has no value of its own yet, so the root's "false" applies to it. Once it has its
  // own "true", setting the root again must not forbid the download.
  root_->SetValueFromText(TransferSettings::kAllowFilesDownload, "false");
  EXPECT_TRUE(transfer_.folderState->IsDownloadForbidden());
  Set(TransferSettings::kAllowFilesDownload, "true");
  root_->SetValueFromText(TransferSettings::kAllowFilesDownload, "false");
  EXPECT_FALSE(transfer_.folderState->IsDownloadForbidden());

  Set(TransferSettings::kAllowFilesUpload, "false");
  EXPECT_TRUE(transfer_.folderState->IsUploadForbidden());
  EXPECT_FALSE(transfer_.folderState->CanUpload());
}

TEST_F(TransferSettingsTest, ChangingMergeWhilePausedKeepsTheUsersPause) {
  // Not paused: the pause and resume pair runs.
  Set(TransferSettings::kMergeWhilePaused, "true");
  EXPECT_EQ(recorder_.events, (Events{"OnTransferPaused", "OnTransferResumed"}));
  // The pair of events must leave no pause behind.
  EXPECT_FALSE(transfer_.IsPaused());

  transfer_.Pause(FolderState::kPausedByUser, "user");
  // Drops the events so far, including that of the user's pause, so that what follows comes from
  // the setting alone.
  recorder_.events.clear();
  Set(TransferSettings::kMergeWhilePaused, "false");
  EXPECT_TRUE(transfer_.folderState->IsPausedBy(FolderState::kPausedByUser));
  // No resume is reported here, because the user's pause still holds after the setting has
  // changed.
  EXPECT_EQ(recorder_.events, Events{"OnTransferPaused"});
  EXPECT_FALSE(transfer_.folderState->IsMergeWhilePaused());
}

TEST_F(TransferSettingsTest, ADictionaryWaitsForTheFilesControllerAndTheNewestOneApplies) {
  BencEntity first(BENC_DICT);
  first.AsDict().InsertInt("folder_rescan_interval", 30);
  first.AsDict().InsertInt("sync_trash_ttl", 4);
  BencEntity second(BENC_DICT);
  second.AsDict().InsertInt("folder_rescan_interval", 40);
  uint32_t flags = 0;
  // The answer is 200 although nothing has been applied: the dictionary has merely been accepted
  // for later, and flags stays 0.
  EXPECT_EQ(transfer_.UpdateSettingsFromDict(first.AsDict(), &flags).http_code, 200);
  EXPECT_EQ(transfer_.UpdateSettingsFromDict(second.AsDict(), &flags).http_code, 200);
  EXPECT_FALSE(transfer_.settings->Has(TransferSettings::kFolderRescanInterval));
  EXPECT_EQ(flags, 0u);

  auto controller = std::make_shared<SyncFilesController>();
  transfer_.filesController = controller;
  // This call applies what waits; the controller's initialized flag is set by hand further down.
  transfer_.OnFilesControllerInitialized(controller.get());
  EXPECT_FALSE(transfer_.HasPendingSettings());
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderRescanInterval), 40);
  // The second dictionary replaced the first instead of joining it, so the first one's
  // sync_trash_ttl of 4 never arrives.
  EXPECT_FALSE(transfer_.settings->Has(TransferSettings::kSyncTrashTtl));
  EXPECT_EQ(recorder_.events, (Events{"OnTransferInfoChanged", "OnTransferStatusChanged"}));

  // Once loaded, a dictionary applies at once and its cluster change counts.
  controller->initialized = true;
  BencEntity third(BENC_DICT);
  third.AsDict().InsertInt("folder_rescan_interval", 50);
  BencEntity* cluster = third.AsDict().Insert("cluster_info", BencEntity(BENC_DICT));
  cluster->AsDict().InsertString("secret", "AHTS4ENL1CUQNRGYQC8SKULLJE9AG4XPT");
  cluster->AsDict().InsertString("type", "ha");
  transfer_.UpdateSettingsFromDict(third.AsDict(), &flags);
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderRescanInterval), 50);
  // Masked, so that other bits the same dictionary may set do not matter.
  EXPECT_EQ(flags & 2u, 2u);
}

// A change of some settings (the REST API's PATCH) sets those it names and
// leaves every other as it was, an empty one changing nothing: before the
// files controller is loaded it joins what waits (over a whole dictionary
// its names win, and the dictionary's resets still hold), and once loaded
// it applies at once.
TEST_F(TransferSettingsTest, AChangeOfSomeSettingsLeavesTheOthers) {
  // A value of the folder's own that no patch names until later: a whole dictionary without it
  // would reset it, a patch has to keep it.
  Set(TransferSettings::kSyncTrashTtl, "4");
  const BencEntity empty(BENC_DICT);
  BencEntity some(BENC_DICT);
  some.AsDict().InsertInt("folder_rescan_interval", 30);
  // While waiting, an empty patch must not be taken for an empty whole dictionary, which would
  // reset the trash setting.
  EXPECT_EQ(transfer_.PatchSettingsFromDict(empty.AsDict()).http_code, 200);
  EXPECT_EQ(transfer_.PatchSettingsFromDict(some.AsDict()).http_code, 200);
  auto controller = std::make_shared<SyncFilesController>();
  transfer_.filesController = controller;
  transfer_.OnFilesControllerInitialized(controller.get());
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderRescanInterval), 30);
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kSyncTrashTtl), 4);

  controller->initialized = true;
  EXPECT_EQ(transfer_.PatchSettingsFromDict(empty.AsDict()).http_code, 200);
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderRescanInterval), 30);
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kSyncTrashTtl), 4);
  BencEntity other(BENC_DICT);
  // Names the other setting this time: the trash value goes from 4 to 9 and the rescan interval
  // stays at 30.
  other.AsDict().InsertInt("sync_trash_ttl", 9);
  transfer_.PatchSettingsFromDict(other.AsDict());
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderRescanInterval), 30);
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kSyncTrashTtl), 9);

  // A whole dictionary waiting takes a later change's names over its own.
  controller->initialized = false;
  BencEntity whole(BENC_DICT);
  whole.AsDict().InsertInt("folder_rescan_interval", 50);
  // Waits again, as initialized is false. It names the rescan interval alone and so also carries a
  // reset of sync_trash_ttl.
  transfer_.UpdateSettingsFromDict(whole.AsDict());
  BencEntity later(BENC_DICT);
  later.AsDict().InsertInt("folder_rescan_interval", 60);
  transfer_.PatchSettingsFromDict(later.AsDict());
  transfer_.OnFilesControllerInitialized(controller.get());
  // The patch's 60 wins over the waiting 50, while the trash value 9 is still reset because the
  // whole dictionary did not name it.
  EXPECT_EQ(transfer_.settings->GetInt(TransferSettings::kFolderRescanInterval), 60);
  EXPECT_FALSE(transfer_.settings->Has(TransferSettings::kSyncTrashTtl));
}

TEST_F(TransferSettingsTest, ARefusedValueIsLoggedAndLeftUnchanged) {
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertString("folder_rescan_interval", "often");
  TakeLines();
  // Applies directly, without a files controller and without the waiting of
  // UpdateSettingsFromDict; the flags pointer may be null.
  transfer_.ApplySettingsDict(dict.AsDict(), nullptr);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"Can't apply transfer setting "
                                                  "'folder_rescan_interval' - incompatible type"});
  EXPECT_FALSE(transfer_.settings->Has(TransferSettings::kFolderRescanInterval));
}

// A folder made through an API names settings the configuration file or the
// folder's creation may have fixed already: such a value stays, and its type
// is not called wrong.
TEST_F(TransferSettingsTest, AFixedValueStaysAndIsNoRefusedType) {
  const uint64_t index = TransferSettings::kNetTlsRequireMcTokens;
  // The folder's own level comes first, then the root, both on the same fixture, so the first
  // round has to clean up after itself.
  for (const bool fixedAbove : {false, true}) {
    SCOPED_TRACE(fixedAbove ? "fixed by the level above" : "fixed on the folder");
    TransferSettings& level = fixedAbove ? *root_ : *transfer_.settings;
    TransferSettings::BaseVal* own = level.ReserveSlot(index);
    ASSERT_NE(own, nullptr);
    // The value has to be set before it is made read-only.
    ASSERT_TRUE(level.SetValueFromText(index, "true"));
    own->SetReadOnly(true);
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertBool("net.tls.require_mc_tokens", false);
    TakeLines();
    transfer_.ApplySettingsDict(dict.AsDict(), nullptr);
    // Other messages are allowed; just the claim of a wrong type must not appear.
    for (const std::string& line : TakeLines()) {
      EXPECT_EQ(line.find("incompatible type"), std::string::npos) << line;
    }
    // Read through the folder in both rounds, so the value comes from its own node or from the
    // root above.
    EXPECT_TRUE(transfer_.settings->GetBool(index));
    own->SetReadOnly(false);
    // Left in place, the folder's own "true" would hide the root in the second round, and the
    // check would pass whatever happened there.
    if (!fixedAbove) transfer_.settings->ResetValue(index, false);
  }
}

TEST_F(TransferSettingsTest, ANewNameGoesToTheEventLogAndIsToldOnce) {
  transfer_.SetName("docs");
  transfer_.SetName("docs");
  EXPECT_EQ(transfer_.GetEventLogName(), "docs");
  // One event for two calls: a name equal to the present one is not announced.
  EXPECT_EQ(recorder_.events, Events{"OnTransferPathChanged:0"});
}

// A folder that shows its known hosts.
class HostsTransfer : public BaseTransfer {
 public:
  HostsTransfer() : BaseTransfer(kSyncFolder) {}
  const KnownHosts& Hosts() const { return *knownHosts_; }
};

// Uses no fixture, because the hosts can be seen only through HostsTransfer and the fixture's
// transfer is a plain BaseTransfer.
TEST(TransferKnownHostsTest, AHostListTurnsTheHostsOnAndAnEmptyOneLeavesThemOn) {
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  HostsTransfer transfer;
  transfer.settings = std::make_shared<TransferSettings>(root);
  transfer.settings->AddListener(&transfer);
  // The hosts start switched off, so the later true is the effect of the list.
  EXPECT_FALSE(transfer.Hosts().IsUsed());

  ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kFolderDefaultsKnownHosts,
                                                  "10.0.0.1:3838; host.example:4000"));
  EXPECT_TRUE(transfer.Hosts().IsUsed());
  // The text is split at the semicolon, the space after it is dropped and the order is kept.
  EXPECT_EQ(transfer.Hosts().GetHostStrings(),
            (std::vector<std::string>{"10.0.0.1:3838", "host.example:4000"}));

  ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kFolderDefaultsKnownHosts, ""));
  EXPECT_TRUE(transfer.Hosts().IsUsed());
  EXPECT_TRUE(transfer.Hosts().GetHostStrings().empty());
  // The same order as in the fixture's destructor: stop listening first, then let go of the node.
  transfer.settings->RemoveListener(&transfer);
  transfer.settings.reset();
}

}  // namespace
