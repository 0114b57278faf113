#include "torrent/CompleteIndexingJob.h"

#include <utility>

#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "util/StringSerializable.h"

CompleteIndexingJob::CompleteIndexingJob(TorrentFile* torrent, int32_t file,
                                         std::shared_ptr<TorrentHasher> hasher, Done done)
    : TorrentJob(torrent, 0, kActivityRead),
      file_(file),
      hasher_(std::move(hasher)),
      file_info_(SyncFileInfo::CreateEmpty()),
      done_(std::move(done)),
      file_size_(torrent->GetFileSize()) {}

bool CompleteIndexingJob::UsesAsyncIO() const {
  return torrent_->GetFileStorage()->UsesAsyncIO();
}

std::string CompleteIndexingJob::GetDescription() const {
  return torrent_->GetName();
}

bool CompleteIndexingJob::Execute() {
  SetAsyncReady(true);
  if (TorrentRemoved()) return true;
  if (hasher_ == nullptr || !hasher_->BuildInfoDict(info_, hash_)) {
    error_ = ErrorInfo::FromSystemError(EINVAL);
    return true;
  }
  if (WriteFSMetaIfDue()) return true;
  FileStorage& storage = *torrent_->GetFileStorage();
  const std::shared_ptr<SyncHandle> handle =
      storage.GetHandle(file_, FileStorage::kOpenRead, &error_);
  if (handle == nullptr || !handle->IsOpen()) {
    LogDebug(LogCategory::kFiles,
             "unable to get handle to file \"%s\" to validate it's not changed - %O",
             storage.GetPath(file_).c_str(), &error_);
    return true;
  }
  const std::shared_ptr<SyncFilesController> controller = torrent_->GetController();
  std::shared_ptr<FSBridgeImplBase> bridge =
      controller != nullptr ? controller->GetShare().bridge : nullptr;
  if (bridge == nullptr) bridge = std::make_shared<FSBridgeImpl>();
  file_info_ = bridge->CreateFileInfoFromHandle(handle);
  return true;
}

bool CompleteIndexingJob::WriteFSMetaIfDue() {
  const std::shared_ptr<SyncFilesController> controller = torrent_->GetController();
  const std::shared_ptr<const SyncFileEntry>& entry = torrent_->GetTargetEntry();
  if (controller == nullptr || entry == nullptr || !controller->IsFSMetaEnabled()) return false;
  const ShareContext& share = controller->GetShare();
  if ((share.bridge != nullptr && share.bridge->SupportsFSMetaWrite()) ||
      entry->GetType() != SyncFileEntry::kTypeFile || entry->GetHashVector() == hash_) {
    return false;
  }
  const FSMeta meta = entry->GetFSMeta(share, hash_);
  const std::string& path = torrent_->GetFileStorage()->GetPath(file_);
  LogDebug(LogCategory::kFiles, "Writing fs meta to file \"%s\" after seeding: %O", path.c_str(),
           Obj(meta));
  const std::shared_ptr<SyncHandle> handle =
      share.bridge != nullptr ? share.bridge->CreateHandle(path, SyncHandle::kTypeFile)
                              : std::make_shared<FileHandle>(path);
  const int64_t remote = entry->GetRemoteMTime();
  const SyncHandle::FSMetaWrite written =
      handle->WriteFSMeta(meta, static_cast<int64_t>(file_size_),
                          remote != -1 ? remote : entry->GetMTime());
  if (!written.written) {
    const ErrorInfo& failure = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "Failed to write fs meta to file \"%s\" after seeding - %O",
             handle->GetPath().c_str(), &failure);
    // Only a file that changed or went away fails the indexing; a storage
    // that cannot keep the record (ENOSYS on local disks) does not.
    if (failure.IsPreconditionFailed() || failure.IsFileNotFound()) error_ = failure;
  }
  return true;
}

bool CompleteIndexingJob::Complete() {
  if (done_) done_(file_info_, error_, std::move(info_), std::move(hash_));
  return true;
}
