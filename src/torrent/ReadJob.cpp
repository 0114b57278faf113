/*
 * Reads one block of a torrent's file into a buffer supplied by the creator. Execute starts the
 * read on a handle from the file storage, OnAsyncDone turns a short count into an error, and
 * Complete reports to the callback if there is one.
 */
#include <utility>

#include "fs/DiskBuffer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"

ReadJob::ReadJob(TorrentFile* torrent, Done done, uint64_t offset, std::shared_ptr<DiskBuffer> data,
                 int32_t file)
    : TorrentJob(torrent, offset, kActivityRead),
      data_(std::move(data)),
      file_(file),
      done_(std::move(done)) {}

bool ReadJob::UsesAsyncIO() const {
  return torrent_->GetFileStorage()->UsesAsyncIO();
}

bool ReadJob::Execute() {
  if (TorrentRemoved()) {
    SetAsyncReady(true);
    return true;
  }
  std::shared_ptr<SyncHandle> handle =
      torrent_->GetFileStorage()->GetHandle(file_, FileStorage::kOpenRead, &error_);
  if (handle == nullptr || !handle->IsOpen()) {
    // A missing or closed handle without a reason still has to surface as an error.
    if (!error_.IsError()) error_.system_error = EBADF;
    LogDebug(LogCategory::kFiles, "ReadJob: unable to get handle to file \"%s\" - %O",
             torrent_->GetFileStorage()->GetPath(file_).c_str(), &error_);
    SetAsyncReady(true);
    OnAsyncDone();
    return true;
  }
  // The buffer is page-rounded: a read past the file's end is cut short by
  // the system and checked against the byte count below.
  handle->ReadAsync(data_->Data(), static_cast<uint32_t>(PageRounded(data_->Size())), offset_,
                    &io_result_);
  if (!UsesAsyncIO()) OnAsyncDone();
  return true;
}

bool ReadJob::OnAsyncDone() {
  // Rounding lets the count exceed the wanted size, hence >=: for 5000 bytes wanted, 6000 read is
  // success and 4000 is a failure.
  if (error_.IsError() || TorrentRemoved() || io_result_.count >= data_->Size()) return true;
  error_ = io_result_.error.IsError() ? io_result_.error : ErrorInfo(SE_FS_FILE_CHANGED);
  LogDebug(LogCategory::kFiles, "ReadJob: unable to read from file \"%s\" %Lu(%z) - %O",
           torrent_->GetFileStorage()->GetPath(file_).c_str(), offset_,
           static_cast<uint64_t>(data_->Size()), &error_);
  return true;
}

bool ReadJob::Complete() {
  // The buffer is passed even after a failure, so the callback must look at the error before using
  // the bytes.
  if (done_) done_(error_, data_);
  return true;
}
