#include "torrent/CompleteIndexingJob.h"

#include <utility>

#include "fs/FSBridgeImplBase.h"
#include "fs/TorrentHasher.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"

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
  FileStorage& storage = *torrent_->GetFileStorage();
  if (WriteFSMetaIfDue(hash_, file_size_, storage.GetPath(file_), nullptr, "")) return true;
  const std::shared_ptr<SyncHandle> handle =
      storage.GetHandle(file_, FileStorage::kOpenRead, &error_);
  if (handle == nullptr || !handle->IsOpen()) {
    LogDebug(LogCategory::kFiles,
             "unable to get handle to file \"%s\" to validate it's not changed - %O",
             storage.GetPath(file_).c_str(), &error_);
    return true;
  }
  file_info_ = GetBridge()->CreateFileInfoFromHandle(handle);
  return true;
}

bool CompleteIndexingJob::Complete() {
  if (done_) done_(file_info_, error_, std::move(info_), std::move(hash_));
  return true;
}
