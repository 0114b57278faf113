#include "fs/SyncFilesControllerVirtual.h"

#include "core/TransferSettings.h"

void SyncFilesControllerVirtual::NotifyEntryChanged(SyncFileEntry* /*entry*/) {}

void SyncFilesControllerVirtual::NotifyFileChanged(const std::string& /*path*/,
                                                   uint32_t /*flags*/) {}

void SyncFilesControllerVirtual::StartFolderNotify() {}

void SyncFilesControllerVirtual::StopFolderNotify() {}

void SyncFilesControllerVirtual::InitMutexFile(uint64_t /*value*/) {}

void SyncFilesControllerVirtual::LoadMutexFile(const BencodedDict& /*config*/) {}

bool SyncFilesControllerVirtual::UpdatePeriodicScan(bool /*restored*/) {
  restartPending = false;
  initialPeriodic = false;
  return false;
}

void SyncFilesControllerVirtual::AdjustSettingsToStorage() {
  SyncFilesController::AdjustSettingsToStorage();
  ForceSetting(TransferSettings::kFixConflictingPaths, false);
}

void SyncFilesControllerVirtual::QueueScanFolderJob(const std::string& /*path*/,
                                                    const ScanContext& /*context*/,
                                                    const QueueJobParams& /*params*/) {}

void SyncFilesControllerVirtual::QueueReadStreamsJob(const FSEvent& /*event*/,
                                                     const ScanContext& /*context*/) {}

bool SyncFilesControllerVirtual::RetainsFileHashes() const {
  return GetSettings().GetBool(TransferSettings::kTransferJobRetainFileHashes);
}

void SyncFilesControllerVirtual::RequestRescan(bool /*user*/, const std::string& /*reason*/) {}

void SyncFilesControllerVirtual::ForceScan(const std::string& /*path*/, const std::string& /*reason*/) {}

bool SyncFilesControllerVirtual::AddFile(const std::string& /*path*/) {
  return false;
}
