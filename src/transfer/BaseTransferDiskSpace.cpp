// The folder's drive (or file-policy cache) is too full for a download: the
// folder's not-enough-free-space error names it and where to change the
// thresholds, the file that could not be written is held, and the error is
// cleared, and the peers woken, once the file fits again or is gone.

#include <memory>
#include <string>

#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/DiskInfo.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"
#include "util/FormatArgs.h"
#include "util/posix/SystemResources.h"

namespace {

// The error scope of the folder's drive running short of space.
constexpr int32_t kDiskSpaceScope = 3;

}  // namespace

void BaseTransfer::OnNotEnoughDiskSpace(SyncFileEntry* entry, uint64_t bytesNeeded) {
  if (noSpaceEntry_.IsValid()) return;
  noSpaceBytes_ = bytesNeeded;
  if (bytesNeeded == 0) return;
  noSpaceEntry_.Assign(entry);
  RaiseDiskSpaceError();
}

void BaseTransfer::RaiseDiskSpaceError() {
  const SyncFilesController* controller = filesController.get();
  if (controller == nullptr || controller->strategy == nullptr) return;
  if (folderState->GetErrorCodeOfScope(kDiskSpaceScope) == SE_FS_NOT_ENOUGH_FREE_SPACE) return;
  SyncManager* manager = SyncManager::Instance();
  SystemResources* monitor = manager != nullptr ? manager->GetSystemResources() : nullptr;
  const std::string drivePath =
      monitor != nullptr ? monitor->FindDrive(controller->deviceId)->GetPath() : std::string();
  const FilesControllerStrategy& strategy = *controller->strategy;
  std::string text;
  if (strategy.IsCacheMode()) {
    FormatString(text,
                 "Not enough free space on the cache \"%s\", size limit %LZ, available space %LZ. "
                 "Check \"File Policy\" configuration.",
                 drivePath.c_str(), strategy.GetDriveTotalSpace(), strategy.GetDriveFreeSpace());
  } else {
    // What the held file needs, and the settings an agent without a console
    // has for the thresholds (a console's Agent profile sets the same).
    const SyncFileEntry* held = noSpaceEntry_.Get();
    std::string file;
    if (held != nullptr && noSpaceBytes_ != 0) {
      FormatString(file, " for the file '%s', which needs %LZ", held->GetPath('/').c_str(),
                   noSpaceBytes_);
    }
    FormatString(text,
                 "Not enough free space on the drive \"%s\"%s: total size %LZ, available space "
                 "%LZ. Free space on the drive, or lower the thresholds \"disk_min_free_space_gb\" "
                 "and \"disk_min_free_space\" (\"Free disk space threshold\" in the Agent "
                 "profile of a Management Console).",
                 drivePath.c_str(), file.c_str(), strategy.GetDriveTotalSpace(),
                 strategy.GetDriveFreeSpace());
  }
  ReportError(kDiskSpaceScope, SE_FS_NOT_ENOUGH_FREE_SPACE, false, text);
}

bool BaseTransfer::IsWaitingForDiskSpace() const {
  return !noSpaceEntry_.IsNull() ||
         folderState->GetErrorCodeOfScope(kDiskSpaceScope) == SE_FS_NOT_ENOUGH_FREE_SPACE;
}

void BaseTransfer::CheckDiskSpace() {
  const SyncFilesController* controller = filesController.get();
  // A controller still loading has no drive figures to go by.
  if (controller == nullptr || !controller->initialized || controller->strategy == nullptr) return;
  const FilesControllerStrategy& strategy = *controller->strategy;
  if (noSpaceEntry_.IsNull()) {
    if (!strategy.CheckFreeSpace(0)) {
      RaiseDiskSpaceError();
      return;
    }
    if (folderState->GetErrorCodeOfScope(kDiskSpaceScope) != SE_FS_NOT_ENOUGH_FREE_SPACE) return;
  } else {
    const SyncFileEntry* held = noSpaceEntry_.Get();
    if (held != nullptr && held->IsCreated(true)) {
      const TorrentController* torrents = controller->GetTorrentController();
      const uint64_t reserved =
          torrents != nullptr ? torrents->GetUnwrittenBytes(controller->deviceId) : 0;
      const uint64_t wanted =
          reserved > UINT64_MAX - noSpaceBytes_ ? UINT64_MAX : reserved + noSpaceBytes_;
      if (!strategy.CheckFreeSpace(wanted)) return;
    }
    noSpaceEntry_.Reset();
    noSpaceBytes_ = 0;
  }
  ReportError(kDiskSpaceScope, SE_NO_ERROR, false, std::string());
  // The error leaves the folder through the core thread's queue, and while
  // it stands no download starts: the peers look again once it is gone.
  PostFunctionToMessageThread([token = GetSelfToken()] {
    if (const std::shared_ptr<BaseTransfer*> transfer = token.lock()) {
      (*transfer)->NotifyPeersTransferStateChanged("CheckDiskSpace");
    }
  });
}
