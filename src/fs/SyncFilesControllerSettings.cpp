// The folder settings a files controller forces to what its storage can do.

#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "util/BencEntity.h"

void SyncFilesController::AdjustSettingsToStorage() {
  const FSBridgeImplBase* bridge = share_->bridge.get();
  // Without a bridge the folder is on local storage, which honours them all.
  if (bridge == nullptr) return;
  if (!bridge->SupportsAcl() && !bridge->SupportsSetFileTimes()) {
    ForceSetting(TransferSettings::kFsWriteFileAttributes, false);
  }
  const bool multipart = bridge->UsesMultipartUpload();
  if (multipart) ForceSetting(TransferSettings::kSeedPartiallyCompletedFiles, false);
  if (!bridge->SupportsStreams()) ForceSetting(TransferSettings::kSyncExtendedAttributes, false);
  if (multipart) ForceSetting(TransferSettings::kFsPreferSequentialIndexing, false);
  if (bridge->RequiresPreallocation()) ForceSetting(TransferSettings::kPreallocate, true);
  if (bridge->IsCloud()) {
    ForceSetting(TransferSettings::kPreferNetOverDiskOperationsForced, true);
    ForceSetting(TransferSettings::kFileDeduplication, false);
    ForceSetting(TransferSettings::kEnableFileSystemNotifications, false);
    ForceSetting(TransferSettings::kDirectTorrentUseSuffix, false);
  }
}

void SyncFilesController::ForceSetting(TransferSettings::Key key, bool value) {
  BencEntity forced(BENC_BOOL);
  forced.SetBool(value);
  ForceSetting(key, forced);
}

void SyncFilesController::ForceSetting(TransferSettings::Key key, const BencEntity& value) {
  // The agent-wide node is every folder's: a folder never forces it.
  if (settings == nullptr) return;
  settings->ResetValue(key, true);
  TransferSettings::BaseVal* own = settings->ReserveSlot(key);
  if (own == nullptr) return;
  // Set directly on the slot: SetValue refuses a read-only value (the node's
  // own from an earlier adjustment) and would notify the listeners.
  own->Set(&value, nullptr);
  own->SetReadOnly(true);
}
