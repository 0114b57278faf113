#include "fs/SyncFilesController.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderParams.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"

SyncFilesController::SyncFilesController() {
  liveCount_.fetch_add(1);
  auto share = std::make_shared<ShareContext>();
  share->errors = std::make_shared<ErrorStorage>(share->key);
  InitEntryTrees(std::move(share), '/');
}

SyncFilesController::~SyncFilesController() {
  liveCount_.fetch_sub(1);
}

SYNC_ERROR SyncFilesController::GetStorageError(bool skipDatabase) const {
  if (!CoreLock::IsHeld()) ASSERT_FATAL();
  if (folderStorageError != SE_NO_ERROR) return folderStorageError;
  return skipDatabase ? SE_NO_ERROR : databaseError;
}

bool SyncFilesController::ArePeriodicScansEnabled() const {
  if (clusterRole == kClusterRoleWithoutScans || kind == kFolderModeVirtual) return false;
  const TransferSettings& level = Settings();
  if (level.GetInt(TransferSettings::kFolderRescanInterval) == 0 || !periodicEnabled) return false;
  return level.GetBool(TransferSettings::kTransferJobRescanEnabled);
}

int64_t SyncFilesController::GetNextScanTime() const {
  if (!ArePeriodicScansEnabled() || IsScanRunning()) return -1;
  if (lastFullScanEnd_ == 0 || pendingRescanReason_.has_value()) return 0;
  const TransferSettings& level = Settings();
  const int64_t full = lastFullScanEnd_ + level.GetInt(TransferSettings::kFolderRescanInterval);
  const int32_t hotInterval = level.GetInt(TransferSettings::kFolderRescanIntervalHot);
  if (hotInterval == 0) return full;
  return std::min(full, lastScanEnd_ + hotInterval);
}

void SyncFilesController::RequestScan(bool user, const std::string& reason) {
  if (clusterRole == kClusterRoleWithoutScans) ASSERT_FATAL();
  if (!initialized || stopped_ || IsScanRunning()) return;
  // The scan jobs take the request from here; the scan lasts until they
  // report its end (OnScanFinished).
  scanReason_ = reason;
  LogDebug(LogCategory::kFiles, "FC[%s]: scan requested, reason \"%s\"%s", rootPath_.c_str(),
           scanReason_->c_str(), user ? " (by the user)" : "");
}

void SyncFilesController::ForceNextPeriodicScan(const std::string& reason) {
  pendingRescanReason_ = reason;
}

void SyncFilesController::OnScanFinished(bool full) {
  if (!IsScanRunning()) return;
  scanReason_.reset();
  lastScanEnd_ = CachedMonotonicSeconds();
  if (!full) return;
  lastFullScanEnd_ = lastScanEnd_;
  pendingRescanReason_.reset();
  initialScanPending = false;
}

const TransferSettings& SyncFilesController::Settings() const {
  return settings ? *settings : TransferSettings::Global();
}

ErrorInfo SyncFilesController::GetStoredError(const FileEntryFSError& record) const {
  if (share_ == nullptr || share_->errors == nullptr || record.id < 0) return ErrorInfo();
  const ErrorInfo* stored = share_->errors->GetError(static_cast<uint32_t>(record.id));
  return stored != nullptr ? *stored : ErrorInfo();
}
