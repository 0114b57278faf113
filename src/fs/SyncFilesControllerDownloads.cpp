// The download files of a folder's entries: their removal, and the clean-up
// of a selective folder's downloaded copies.
#include <cerrno>
#include <memory>
#include <set>
#include <string>

#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/CleanDownloadedFilesJob.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"

namespace {
// The kind of the controller's own work.
constexpr int32_t kControllerActivity = 15;
}  // namespace

bool SyncFilesController::QueueCleanDownloadedFiles() {
  // The local API and the web UI call from their own threads.
  const ScopedCoreLock lock;
  LogDebug(LogCategory::kFiles, "FC[%R]: Queue clean downloaded files job", &share_->logTag);
  QueueJob(kControllerActivity, std::make_unique<CleanDownloadedFilesJob>(*this), QueueJobParams());
  return true;
}

bool SyncFilesController::DeleteDownloadFile(const SyncFileEntry& entry) {
  return DeleteDownloadFileAt(entry.GetFullPath(), entry.GetDownloadPath(*share_));
}

bool SyncFilesController::DeleteDownloadFileAt(const std::string& fullPath,
                                               const std::string& downloadPath) {
  const FSBridgeImplBase* bridge = share_->bridge.get();
  if (bridge != nullptr && bridge->UsesMultipartUpload()) {
    // The parts an upload left with the storage go with the cloud bridges'
    // uploads; the download file is removed all the same.
    LogDebug(LogCategory::kFiles, "FC[%R]: pending upload parts of %s are not removed yet",
             &share_->logTag, fullPath.c_str());
  }
  const std::shared_ptr<SyncHandle> handle =
      bridge != nullptr
          ? bridge->CreateHandle(downloadPath, SyncFileEntry::kTypeFile)
          : FSBridgeImplBase::CreateLocalHandle(downloadPath, SyncFileEntry::kTypeFile);
  if (handle == nullptr) {
    errno = EINVAL;
    return false;
  }
  ErrorInfo error;
  if (handle->Delete(false, &error) || error.IsFileNotFound()) return true;
  errno = error.system_error;
  return false;
}

std::set<std::string> SyncFilesController::GetDownloadFileNamesInUse() const {
  AssertCoreLockHeld();
  std::set<std::string> names;
  const TorrentController* torrents = GetTorrentController();
  if (torrents == nullptr) return names;
  for (const BaseTorrentFile* torrent : torrents->GetLoadedTorrents()) {
    if (torrent->GetFilesController() != this) continue;
    const std::string path = torrent->GetTransferPath();
    if (path.empty()) continue;
    const size_t slash = path.find_last_of("/\\");
    names.insert(slash == std::string::npos ? path : path.substr(slash + 1));
  }
  return names;
}

void SyncFilesController::QueueDownloadFilesCheck() {
  // The job holds the controller by a shared reference, which a controller
  // that nothing shares cannot give; other storages' deletes are network
  // calls, left to the check at a load.
  if (downloadFilesCheckQueued_ || share_->bridge == nullptr || !share_->bridge->IsLocalStorage() ||
      weak_from_this().expired()) {
    return;
  }
  downloadFilesCheckQueued_ = true;
  QueueCleanTempFiles(true);
}
