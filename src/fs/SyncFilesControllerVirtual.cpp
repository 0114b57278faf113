#include "fs/SyncFilesControllerVirtual.h"

#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"

void SyncFilesControllerVirtual::NotifyEntryChanged(SyncFileEntry* /*entry*/) {}

void SyncFilesControllerVirtual::NotifyFileChanged(const std::string& /*path*/, bool /*changed*/) {}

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

void SyncFilesControllerVirtual::OnFileInfoForEntry(FSEvent& event,
                                                    const SyncFileInfo* /*complement*/,
                                                    bool /*allowRename*/,
                                                    const std::string& /*complementPath*/,
                                                    const ScanContext& /*context*/) {
  if (event.info == nullptr) return;
  SyncFileEntry* entry = nullptr;
  for (SyncFileEntry::PostOrderIterator walk(&GetTree().GetRoot()); walk.Current() != nullptr;
       walk.Next()) {
    if (walk.Current()->GetFullPath() == event.path) {
      entry = walk.Current();
      break;
    }
  }
  if (entry == nullptr || entry->IsTreeRoot() ||
      !CheckEntryUpdatedOnDiskAndVerifyFileID(entry, *event.info)) {
    return;
  }
  entry->StopTorrents("file changed");
  entry->ClearNameOnDisk();
  entry->EraseFileId();
  entry->ClearPVInfo(GetShare());
  SetEntryExistsOnDisk(entry, false, false);
  UpdateEntryFlag(entry, false);
  LogDebug(2,
           "FC[%R]: file \"%s\" with tree path: \"%s\" has been changed on disk, removing from "
           "synchronization",
           &GetShare().logTag, event.path.c_str(), entry->GetRelativePath().c_str());
}
