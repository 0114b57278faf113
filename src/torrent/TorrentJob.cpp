#include "torrent/TorrentJob.h"

#include <utility>

#include "fs/DiskBuffer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"

TorrentJob::TorrentJob(TorrentFile* torrent, uint64_t offset, int32_t activity)
    : torrent_(torrent), offset_(offset) {
  torrent_->AddStorageRef();
  SetActivity(activity, {});
}

TorrentJob::~TorrentJob() { torrent_->ReleaseStorageRef(); }

bool TorrentJob::ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const {
  if (other->GetOrderType() != typeid(TorrentJob)) return true;
  const auto& job = static_cast<const TorrentJob&>(*other);
  if (job.torrent_ != torrent_) return std::less<const TorrentFile*>()(torrent_, job.torrent_);
  return GetSortOffset() < job.GetSortOffset();
}

bool TorrentJob::TorrentRemoved() const { return torrent_->IsDeleted(); }

TorrentWriteJob::TorrentWriteJob(TorrentFile* torrent, uint64_t offset,
                                 std::shared_ptr<DiskBuffer> data)
    : TorrentJob(torrent, offset, kActivityWrite),
      data_(std::move(data)),
      worker_hint_(torrent->GetDiskWorker()) {}

bool TorrentWriteJob::UsesAsyncIO() const { return torrent_->GetFileStorage()->UsesAsyncIO(); }

bool TorrentWriteJob::Execute() {
  if (TorrentRemoved()) {
    SetAsyncReady(true);
    return true;
  }
  FileStorage* storage = torrent_->GetFileStorage();
  handle_ = storage->GetSuffixHandle(FileStorage::kOpenOrCreate, &error_);
  if (handle_ == nullptr || !handle_->IsOpen()) {
    LogOpenFailure(storage->GetPath(kSuffixFile));
    if (!error_.IsError()) error_.system_error = EBADF;
    SetAsyncReady(true);
    return true;
  }
  const uint64_t size = data_->Size();
  // A padded write through an unbuffered handle may only end the file: the
  // padding is cut back afterwards. Inside the file the exact span is
  // written, so the bytes after it stay.
  const bool endsFile = offset_ + size >= storage->GetFileSize();
  length_ = storage->IsUnbuffered() && endsFile ? PageRounded(size) : size;
  handle_->WriteAsync(data_->Data(), static_cast<uint32_t>(length_), offset_, &io_result_);
  if (!UsesAsyncIO()) OnAsyncDone();
  return true;
}

bool TorrentWriteJob::WriteRest(SyncHandle& handle, uint64_t length) {
  const uint64_t done = io_result_.count;
  IOResult rest;
  handle.WriteAsync(data_->Data() + done, static_cast<uint32_t>(length - done), offset_ + done,
                    &rest);
  io_result_.count += rest.count;
  if (rest.error.IsError()) io_result_.error = rest.error;
  return io_result_.count >= length;
}

bool TorrentWriteJob::OnAsyncDone() {
  if (error_.IsError() || TorrentRemoved()) return true;
  FileStorage* storage = torrent_->GetFileStorage();
  std::shared_ptr<SyncHandle> handle = storage->GetSuffixHandle(FileStorage::kOpenOrCreate, &error_);
  if (handle == nullptr || error_.IsError()) return true;
  const uint64_t size = data_->Size();
  // A short write without an error is written on once; what is still
  // missing then fails the job, so the piece is never taken as written.
  if (io_result_.count < size && !io_result_.error.IsError() && !WriteRest(*handle, size) &&
      !io_result_.error.IsError()) {
    io_result_.error = ErrorInfo::FromSystemError(EIO);
  }
  if (io_result_.count < size) {
    error_ = io_result_.error;
    LogWriteFailure(handle->GetPath());
    return true;
  }
  if (length_ != size) {
    // The padded end of the file goes.
    if (!handle->SetSize(offset_ + size, nullptr)) {
      error_ = handle->GetLastError();
      LogTruncateFailure(handle->GetPath());
    }
  }
  return true;
}
