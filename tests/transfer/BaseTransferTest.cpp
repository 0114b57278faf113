/*
 * Builds BaseTransfer objects directly and checks what they show afterwards: listener events,
 * settings, identity, network admission, stop reasons, display name, summed stats and the hold
 * during initial indexing. State is mostly written straight into fields and read back through a
 * method. Settings come in levels: a root filled by RegisterDefaults answers for whatever a
 * transfer's own level lacks, so tests that need defaults build the root first. The usage
 * statistics live in one shared Stat instance, so they are checked by difference.
 */
#include "transfer/BaseTransfer.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "statistics/Stat.h"
#include "support/HeldScan.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

// Keeps the events in order of arrival, so one comparison checks their number, their sender and
// their reason together.
class PathListener final : public SyncCoreListener {
 public:
  void OnTransferPathChanged(BaseTransfer* transfer, int reason) override {
    changes.emplace_back(transfer, reason);
  }
  std::vector<std::pair<BaseTransfer*, int>> changes;
};

TEST(BaseTransferTest, ANewNameIsToldToTheTransfersListeners) {
  ScopedCoreLock lock;
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  PathListener listener;
  ASSERT_TRUE(transfer.AddListener({&listener, "PathListener"}));
  transfer.SetName("docs");
  // Setting the same name again adds no event, while going back to the empty name does: three
  // calls, two entries.
  transfer.SetName("docs");
  transfer.SetName("");
  EXPECT_EQ(listener.changes,
            (std::vector<std::pair<BaseTransfer*, int>>{{&transfer, 0}, {&transfer, 0}}));
  EXPECT_EQ(transfer.name, "");
}

// Applying a dictionary replaces the transfer's own level as a whole instead of merging into it.
// Here the level holds a rescan interval of 60 and a trash ttl of 9, and the dictionary names a
// ttl of 5 and a versioning size of 7. Afterwards the ttl is 5, the size is 7 and the 60 is gone.
TEST(BaseTransferTest, ReplacedSettingsKeepOnlyWhatTheDictionaryNames) {
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("sync_trash_ttl", 5);
  transfer.ApplySettingsDict(dict.AsDict(), nullptr);  // no level of its own: nothing to replace

  transfer.settings = std::make_shared<TransferSettings>(root);
  ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kFolderRescanInterval, "60"));
  ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kSyncTrashTtl, "9"));
  dict.AsDict().InsertInt("max_file_size_for_versioning", 7);
  LogCapture capture;
  transfer.ApplySettingsDict(dict.AsDict(), nullptr);
  // Has looks at the transfer's own level, while GetInt falls through to the root, so a dropped
  // setting is absent and still reads as the default 86400.
  EXPECT_FALSE(transfer.settings->Has(TransferSettings::kFolderRescanInterval));
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kFolderRescanInterval), 86400);
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kSyncTrashTtl), 5);
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kMaxFileSizeForVersioning), 7);
  EXPECT_TRUE(
      capture.Contains("Reset transfer setting \"folder_rescan_interval\" to default value"));
  // Only the dropped setting is logged. The ttl going from 9 to 5 and the newly added size make no
  // line.
  EXPECT_EQ(capture.Count(), 1u);

  BencEntity update(BENC_DICT);
  update.AsDict().InsertInt("folder_rescan_interval", 30);
  // Without a loaded files controller the dictionary waits for it.
  transfer.UpdateSettingsFromDict(update.AsDict());
  EXPECT_TRUE(transfer.HasPendingSettings());
  // The waiting 30 must not show yet, and the ttl of 5 from the earlier replacement stays.
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kFolderRescanInterval), 86400);
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kSyncTrashTtl), 5);
  transfer.settings.reset();
}

// The path, key and selective flag come from the params, and the share id is derived from the key.
// The first folder has no settings at all, so InitFromParams has to work without them.
TEST(BaseTransferTest, AFolderTakesItsIdentityFromItsDescription) {
  BaseTransfer folder(BaseTransfer::kSyncFolder);
  FolderParams params;
  params.path = "/srv//docs/";
  params.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  params.selective = true;
  ListenerList<SyncCoreListener*> listeners;
  folder.InitFromParams(params, listeners, nullptr);
  // Both the doubled slash and the trailing one are gone from the stored path.
  EXPECT_EQ(folder.folderPath, "/srv/docs");
  EXPECT_EQ(folder.folderKey, params.key);
  EXPECT_EQ(folder.shareId, params.key->GetShareId());
  EXPECT_TRUE(folder.selective);

  // The key's console-token flag follows the settings, as for any key the
  // transfer installs: without it the folder's tunnels refuse every peer.
  BaseTransfer open(BaseTransfer::kSyncFolder);
  open.settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*open.settings);
  // Has to be set before InitFromParams, which carries the setting over to the key.
  ASSERT_TRUE(open.settings->SetValueFromText(TransferSettings::kNetTlsRequireMcTokens, "false"));
  FolderParams openParams;
  openParams.path = "/srv/open";
  openParams.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  open.InitFromParams(openParams, listeners, nullptr);
  // Read from the key that was passed in: the flag is set on that same object, so whoever else
  // holds the key sees it too.
  EXPECT_TRUE(openParams.key->AllowsLegacyPsk());
  open.settings.reset();

  LogCapture capture(LogCategory::kCore);
  folder.EnableLocalSync();
  EXPECT_TRUE(folder.localSync);
  // The folder's tag, never its raw share id, whose bytes could break the line.
  EXPECT_TRUE(capture.Contains("SF[" + params.key->GetTag() + "]: enabled local sync mode"));
  EXPECT_EQ(capture.Count(), 1u);
}

// Either condition is enough. Type 3 meets the minimum of 3 without a name, and type 0 gets in
// because "office" is listed. Names are compared with their case, so "Office" on type 1 matches
// nothing.
TEST(BaseTransfer, NetworkAdmissionByConnectionTypeOrNetworkName) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  transfer.minAllowedInterface = 3;
  transfer.allowedSsids = {"office"};
  struct Case {
    int32_t type;
    const char* name;
    bool allowed;
  };
  const Case cases[] = {{3, "", true},
                        {2, "home", false},
                        {2, "office", true},
                        {0, "office", true},
                        {1, "Office", false}};
  for (const Case& test : cases) {
    EXPECT_EQ(transfer.IsInterfaceAllowed(test.type, test.name), test.allowed)
        << test.type << " " << test.name;
  }
}

TEST(BaseTransfer, StopReasonsHoldTheTransferUntilTheLastIsCleared) {
  BaseTransfer transfer(BaseTransfer::kTransferJob);
  EXPECT_TRUE(transfer.IsStopped());  // never initialised or loaded
  transfer.folderState->SetInitialState(false, false);
  transfer.Start(1, false);
  EXPECT_FALSE(transfer.IsStopped());
  transfer.Stop(1, false, false);
  transfer.Stop(5, false, false);
  // Takes back the stop made with 1, but the one made with 5 still stands, so the transfer remains
  // stopped.
  transfer.Start(1, false);
  EXPECT_TRUE(transfer.IsStopped());
  transfer.Start(5, false);
  EXPECT_FALSE(transfer.IsStopped());
}

// A trailing slash does not count as an empty last part, and the root path has no last part, so it
// shows as an empty string.
TEST(BaseTransfer, TheDisplayNameIsTheNameOrTheLastPartOfThePath) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  const std::pair<const char*, const char*> cases[] = {
      {"/data/photos", "photos"}, {"/data/photos/", "photos"}, {"photos", "photos"}, {"/", ""}};
  for (const auto& [path, shown] : cases) {
    transfer.folderPath = path;
    EXPECT_EQ(transfer.GetDisplayName(), shown) << path;
  }
  // The path is still "/" from the last case, so the text shown can only come from the name.
  transfer.name = "Photos";
  EXPECT_EQ(transfer.GetDisplayName(), "Photos");
}

// Add combines each kind of value its own way. Bytes and rates are summed (10 + 5, 3 + 4), the
// remaining time keeps the larger of 50 and 70, the upload-complete flag holds only if it holds
// for both, and indexing holds if it does for one.
TEST(TransferStats, TotalsSumCountersKeepMaximaAndCombineFlags) {
  TransferStats totals;
  // Reset sets the upload-complete flag to true, the neutral start for an "and". Starting from
  // false, it could never become true through Add.
  totals.Reset();
  TransferStats one;
  one.bytesDown = 10;
  one.uploadRate = 3;
  one.etaDown = 50;
  one.a = 2;
  one.priorityPeersUploadComplete = true;
  one.indexing = true;
  TransferStats two;
  two.bytesDown = 5;
  two.uploadRate = 4;
  two.etaDown = 70;
  two.b = 1;
  two.priorityPeersUploadComplete = false;
  totals.Add(one);
  EXPECT_TRUE(totals.priorityPeersUploadComplete);
  totals.Add(two);
  EXPECT_EQ(totals.bytesDown, 15);
  EXPECT_EQ(totals.uploadRate, 7);
  EXPECT_EQ(totals.etaDown, 70);
  EXPECT_EQ(totals.a.load(), 2);
  EXPECT_EQ(totals.b.load(), 1);
  EXPECT_FALSE(totals.priorityPeersUploadComplete);
  EXPECT_TRUE(totals.indexing);
  EXPECT_FALSE(totals.downloading);
  totals.Reset();
  EXPECT_EQ(totals.bytesDown, 0);
  EXPECT_TRUE(totals.priorityPeersUploadComplete);
  EXPECT_FALSE(totals.indexing);
}

TEST(BaseTransferTest, InitialIndexingGoesFirstAsTheModeSays) {
  struct Case {
    const char* name;
    const char* prioritize;
    const char* mode;
    const char* lazy;
    bool pending;
    bool scanning;
    bool periodic;
    bool expected;
  };
  // In the mode, bit 1 asks for a pending initial scan and bit 2 for a running one. Bit 4 lets the
  // rule work with lazy indexing off: mode 5 is 4 + 1, so the pending scan counts, while mode 3
  // lacks the 4 and gives false. 1073741824 is bit 30 alone and holds with nothing pending and
  // periodic scans off.
  const Case cases[] = {
      {"defaults, initial scan pending", "true", "1", "true", true, false, true, true},
      {"defaults, nothing pending", "true", "1", "true", false, false, true, false},
      {"a scan runs, bit 2 clear", "true", "1", "true", false, true, true, false},
      {"a scan runs, bit 2 set", "true", "2", "true", false, true, true, true},
      {"pending, only bit 2", "true", "2", "true", true, false, true, false},
      {"switched off", "false", "3", "true", true, true, true, false},
      {"mode 0", "true", "0", "true", true, true, true, false},
      {"always, even without periodic scans", "true", "1073741824", "true", false, false, false,
       true},
      {"periodic scans off", "true", "3", "true", true, true, false, false},
      {"lazy indexing off", "true", "3", "false", true, true, true, false},
      {"lazy indexing off, bit 4 set", "true", "5", "false", true, false, true, true},
  };
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    BaseTransfer transfer(BaseTransfer::kSyncFolder);
    EXPECT_FALSE(transfer.IsBlockedByInitialIndexing()) << "no files controller";
    transfer.settings = std::make_shared<TransferSettings>(root);
    ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing,
                                                    test.prioritize));
    ASSERT_TRUE(transfer.settings->SetValueFromText(
        TransferSettings::kPrioritizeInitialIndexingMode, test.mode));
    ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kLazyIndexing, test.lazy));
    auto controller = std::make_shared<SyncFilesController>();
    controller->settings = transfer.settings;
    controller->initialized = true;
    controller->initialScanPending = test.pending;
    controller->periodicEnabled = test.periodic;
    // Filled only for cases with a running scan. Being declared after the controller it refers to,
    // it is destroyed first, while that controller is still alive.
    std::optional<HeldScan> scan;
    if (test.scanning) scan.emplace(*controller, false);
    transfer.filesController = controller;
    // Expected in every case, even "switched off": a missing root path decides before the settings
    // do. The table applies only once the path is set.
    EXPECT_TRUE(transfer.IsBlockedByInitialIndexing()) << "a controller without a root path";
    controller->SetRootPath("/data/docs");
    EXPECT_EQ(transfer.IsBlockedByInitialIndexing(), test.expected);
  }
}

}  // namespace

namespace {

// Payload bytes of the share's connections reach the agent's usage
// statistics, by either entry point, and stamp the time of traffic.
TEST(BaseTransfer, PayloadBytesReachTheUsageStatistics) {
  // The traffic stamp is compared with the cached clock, not the real one, so a second passing
  // during the test does not break the equality.
  UpdateCachedClocks();
  Stat& stat = Stat::Instance();
  // Other tests may already have counted bytes here, so only the growth is checked: 7 + 5 = 12 up
  // and 11 + 2 = 13 down.
  const uint64_t upBefore = stat.dataTotalUpBytes.load();
  const uint64_t downBefore = stat.dataTotalDownBytes.load();
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  transfer.OnBytesSent(7);
  transfer.AddUploaded(5);
  transfer.OnBytesReceived(11);
  transfer.AddDownloaded(2);
  EXPECT_EQ(stat.dataTotalUpBytes.load() - upBefore, 12u);
  EXPECT_EQ(stat.dataTotalDownBytes.load() - downBefore, 13u);
  EXPECT_EQ(stat.lastDataTransferTime.load(), CachedWallClockSeconds());
  // Earlier traffic may have set this already, so no exact time can be expected.
  EXPECT_NE(stat.firstEngagementTime.load(), 0);
}

}  // namespace
