#include "torrent/TorrentJob.h"

#include <algorithm>
#include <utility>

#include "core/AlignedBufWithStorage.h"
#include "fs/DiskBuffer.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "util/StringSerializable.h"

TorrentJob::TorrentJob(BaseTorrentFile* torrent, uint64_t offset, int32_t activity)
    : torrent_(torrent), offset_(offset) {
  torrent_->AddIoRef();
  // The folder's monitor counts the job; a torrent without a folder reports
  // to none.
  std::weak_ptr<JobActivityMonitor> monitor;
  if (const std::shared_ptr<SyncFilesController>& controller = torrent_->GetController()) {
    monitor = controller->jobActivityMonitor;
  }
  SetActivity(activity, monitor);
}

TorrentJob::~TorrentJob() {
  torrent_->ReleaseIoRef();
}

bool TorrentJob::ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const {
  if (other->GetOrderType() != typeid(TorrentJob)) return true;
  const auto& job = static_cast<const TorrentJob&>(*other);
  if (job.torrent_ != torrent_) return std::less<const BaseTorrentFile*>()(torrent_, job.torrent_);
  return GetSortOffset() < job.GetSortOffset();
}

bool TorrentJob::TorrentRemoved() const {
  return torrent_->IsDeleted();
}

std::shared_ptr<FSBridgeImplBase> TorrentJob::GetBridge() const {
  const std::shared_ptr<SyncFilesController>& controller = torrent_->GetController();
  if (controller != nullptr && controller->GetShare().bridge != nullptr) {
    return controller->GetShare().bridge;
  }
  return std::make_shared<FSBridgeImpl>();
}

bool TorrentJob::WriteFSMetaIfDue(const ByteVector& hash, uint64_t fileSize,
                                  const std::string& path, std::shared_ptr<SyncHandle> handle,
                                  const char* origin) {
  const std::shared_ptr<SyncFilesController> controller = torrent_->GetController();
  const std::shared_ptr<const SyncFileEntry>& entry = torrent_->GetTargetEntry();
  if (controller == nullptr || entry == nullptr || !controller->IsFSMetaEnabled()) return false;
  const ShareContext& share = controller->GetShare();
  if ((share.bridge != nullptr && share.bridge->SupportsFSMetaWrite()) ||
      entry->GetType() != SyncFileEntry::kTypeFile || entry->GetHashVector() == hash) {
    return false;
  }
  const FSMeta meta = entry->GetFSMeta(share, hash);
  LogDebug(LogCategory::kFiles, "Writing fs meta to file \"%s\" after seeding%s: %O",
           path.c_str(), origin, Obj(meta));
  if (handle == nullptr) {
    handle = share.bridge != nullptr ? share.bridge->CreateHandle(path, SyncHandle::kTypeFile)
                                     : std::make_shared<FileHandle>(path);
  }
  const int64_t remote = entry->GetRemoteMTime();
  const SyncHandle::FSMetaWrite written =
      handle->WriteFSMeta(meta, static_cast<int64_t>(fileSize),
                          remote != -1 ? remote : entry->GetMTime());
  if (!written.written) {
    const ErrorInfo& failure = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "Failed to write fs meta to file \"%s\" after seeding%s - %O",
             handle->GetPath().c_str(), origin, &failure);
    // Only a file that changed or went away fails the job; a storage that
    // cannot keep the record (ENOSYS on local disks) does not.
    if (failure.IsPreconditionFailed() || failure.IsFileNotFound()) error_ = failure;
  }
  return true;
}

TorrentWriteJob::TorrentWriteJob(TorrentFile* torrent, uint64_t offset,
                                 std::shared_ptr<DiskBuffer> data)
    : TorrentJob(torrent, offset, kActivityWrite),
      data_(std::move(data)),
      worker_hint_(torrent->GetDiskWorker()) {}

bool TorrentWriteJob::UsesAsyncIO() const {
  return torrent_->GetFileStorage()->UsesAsyncIO();
}

bool TorrentWriteJob::Execute() {
  if (TorrentRemoved()) {
    SetAsyncReady(true);
    return true;
  }
  FileStorage* storage = torrent_->GetFileStorage();
  handle_ = storage->GetSuffixHandle(FileStorage::kOpenOrCreate, &error_);
  if (handle_ == nullptr || !handle_->IsOpen()) {
    LogOpenFailure(handle_ != nullptr ? handle_->GetPath() : storage->GetPath(kSuffixFile));
    if (!error_.IsError()) error_.system_error = EBADF;
    SetAsyncReady(true);
    return true;
  }
  const uint64_t size = data_->Size();
  length_ = size;
  if (const uint32_t align = storage->GetDirectAlignment(); align != 0) {
    // Direct I/O takes aligned spans only. A span at the file's end is
    // padded and cut back afterwards; anything else off the alignment goes
    // through the page cache, so a padded write never covers bytes that
    // follow its span.
    const bool endsFile = offset_ + size >= storage->GetFileSize();
    const uint64_t padded = (size + align - 1) / align * align;
    const bool aligned = offset_ % align == 0 &&
                         reinterpret_cast<uintptr_t>(data_->Data()) % align == 0 &&
                         (padded == size || endsFile) &&
                         data_->GetBegin() + padded <=
                             data_->GetStorage()->AllocLength() - AlignedBufWithStorage::kOverhead;
    if (aligned) {
      length_ = padded;
    } else {
      handle_ = storage->GetBufferedSuffixHandle(&error_);
      if (error_.IsError() || !handle_->IsOpen()) {
        LogOpenFailure(handle_->GetPath());
        SetAsyncReady(true);
        return true;
      }
    }
  }
  handle_->WriteAsync(data_->Data(), static_cast<uint32_t>(length_), offset_, &io_result_);
  if (!UsesAsyncIO()) OnAsyncDone();
  return true;
}

bool TorrentWriteJob::WriteRest(SyncHandle& handle, uint64_t length) {
  // Synchronous whatever the handle: the rest of a short write is rare.
  const uint64_t done = io_result_.count;
  if (!handle.Seek(offset_ + done)) return false;
  io_result_.count += handle.Write(data_->Data() + done, static_cast<uint32_t>(length - done));
  if (io_result_.count < length && handle.GetLastError().IsError()) {
    io_result_.error = handle.GetLastError();
  }
  return io_result_.count >= length;
}

bool TorrentWriteJob::OnAsyncDone() {
  if (error_.IsError() || TorrentRemoved() || handle_ == nullptr) return true;
  // A short write without an error is written on once; what is still
  // missing then fails the job, so the piece is never taken as written.
  if (io_result_.count < length_ && !io_result_.error.IsError() && !WriteRest(*handle_, length_) &&
      !io_result_.error.IsError()) {
    io_result_.error = ErrorInfo::FromSystemError(EIO);
  }
  const uint64_t size = data_->Size();
  if (io_result_.count < std::min(length_, size) || io_result_.error.IsError()) {
    error_ = io_result_.error.IsError() ? io_result_.error : ErrorInfo::FromSystemError(EIO);
    LogWriteFailure(handle_->GetPath());
    return true;
  }
  if (length_ != size && !handle_->SetSize(offset_ + size, nullptr)) {
    // The padding past the file's end goes.
    error_ = handle_->GetLastError();
    LogTruncateFailure(handle_->GetPath());
  }
  return true;
}
