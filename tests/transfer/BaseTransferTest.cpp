#include "transfer/BaseTransfer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/TransferSettings.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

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
  transfer.SetName("docs");
  transfer.SetName("");
  EXPECT_EQ(listener.changes,
            (std::vector<std::pair<BaseTransfer*, int>>{{&transfer, 0}, {&transfer, 0}}));
  EXPECT_EQ(transfer.name, "");
}

TEST(BaseTransferTest, ReplacedSettingsKeepOnlyWhatTheDictionaryNames) {
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("sync_trash_ttl", 5);
  transfer.ReplaceSettings(dict.AsDict());  // no level of its own: nothing to replace

  transfer.settings = std::make_shared<TransferSettings>(root);
  ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kFolderRescanInterval, "60"));
  ASSERT_TRUE(transfer.settings->SetValueFromText(TransferSettings::kSyncTrashTtl, "9"));
  dict.AsDict().InsertInt("max_file_size_for_versioning", 7);
  LogCapture capture;
  transfer.ReplaceSettings(dict.AsDict());
  EXPECT_FALSE(transfer.settings->Has(TransferSettings::kFolderRescanInterval));
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kFolderRescanInterval), 86400);
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kSyncTrashTtl), 5);
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kMaxFileSizeForVersioning), 7);
  EXPECT_TRUE(
      capture.Contains("Reset transfer setting \"folder_rescan_interval\" to default value"));
  EXPECT_EQ(capture.Count(), 1u);

  BencEntity update(BENC_DICT);
  update.AsDict().InsertInt("folder_rescan_interval", 30);
  transfer.UpdateSettingsFromDict(update.AsDict());
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kFolderRescanInterval), 30);
  EXPECT_EQ(transfer.settings->GetInt(TransferSettings::kSyncTrashTtl), 5);
  transfer.settings.reset();
}

TEST(BaseTransferTest, AFolderTakesItsIdentityFromItsDescription) {
  BaseTransfer folder(BaseTransfer::kSyncFolder);
  FolderParams params;
  params.path = "/srv//docs/";
  params.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  params.selective = true;
  ListenerList listeners;
  folder.InitFromParams(params, listeners, nullptr);
  EXPECT_EQ(folder.folderPath, "/srv/docs");
  EXPECT_EQ(folder.folderKey, params.key);
  EXPECT_EQ(folder.shareId, params.key->GetShareId());
  EXPECT_TRUE(folder.selective);

  LogCapture capture;
  folder.EnableLocalSync();
  EXPECT_TRUE(folder.localSync);
  EXPECT_TRUE(capture.Contains("enabled local sync mode"));
}

}  // namespace
