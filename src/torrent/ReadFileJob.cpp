/*
 * Reads a whole file in one request and hands the bytes, with optional hashes, to a callback.
 * Execute locks and opens the file and starts the read; OnAsyncDone judges the byte count, trims
 * the buffer and hashes it; Complete moves the results out. Failures travel in error_, while the
 * steps themselves still return true.
 */
#include "torrent/ReadFileJob.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/TorrentHasher.h"
#include "fs/posix/OppLock.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/DirectTorrent.h"

// async_ is sampled once here, so the way the handle is opened and the answer of UsesAsyncIO agree
// for the job's whole life.
ReadFileJob::ReadFileJob(DirectTorrent* torrent, bool computeHashes, std::string path,
                         uint64_t size, Done done)
    : TorrentJob(torrent, 0, kActivityRead),
      direct_(torrent),
      done_(std::move(done)),
      path_(std::move(path)),
      size_(size),
      file_info_(SyncFileInfo::CreateEmpty()),
      async_(torrent->IsAsyncIOEnabled()),
      compute_hashes_(computeHashes) {}

bool ReadFileJob::Execute() {
  if (TorrentRemoved()) {
    SetAsyncReady(true);
    return true;
  }
  const std::shared_ptr<SyncFilesController>& controller = torrent_->GetController();
  const std::shared_ptr<FSBridgeImplBase> bridge = GetBridge();
  // Held while the read is started; a storage that cannot lock always
  // grants it.
  const std::shared_ptr<OppLock> lock =
      OppLock::Create(bridge->GetType(), path_,
                      controller != nullptr && controller->AreOppLocksEnabled(), nullptr);
  // No read is pending on this or the other early exits, so each marks the job ready itself.
  if (lock->GetError() != 0) {
    error_ = ErrorInfo::FromSystemError(static_cast<int>(lock->GetError()));
    LogDebug(LogCategory::kFiles, "unable to obtain opp lock for file \"%s\" - %u", path_.c_str(),
             lock->GetError());
    SetAsyncReady(true);
    return true;
  }
  handle_ = controller != nullptr && controller->strategy != nullptr
                ? controller->strategy->OpenFileHandle(path_, SyncHandle::kTypeFile, async_)
                : FSBridgeImplBase::CreateLocalHandle(path_, SyncHandle::kTypeFile);
  if (handle_ == nullptr || !handle_->Open(0)) {
    error_ = handle_ != nullptr ? handle_->GetLastError() : ErrorInfo::FromSystemError(EBADF);
    // An open that fails without giving a reason must still count as an error, or the callback
    // would take it for success.
    if (!error_.IsError()) error_ = ErrorInfo::FromSystemError(EBADF);
    LogDebug(LogCategory::kFiles, "unable to open file \"%s\" - %O", path_.c_str(), &error_);
    handle_.reset();
    SetAsyncReady(true);
    return true;
  }
  // One byte more than the size: a file that grew reads more than size_
  // bytes and is cut back, one that shrank reads fewer and fails.
  SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(size_ + 1, 0));
  if (buffer == nullptr) {
    error_ = ErrorInfo::FromSystemError(ENOMEM);
    handle_.reset();
    SetAsyncReady(true);
    return true;
  }
  data_ = std::make_shared<DiskBuffer>(std::move(buffer), 0, size_ + 1);
  // The count is 32 bits: a file of 4 GiB or more reads short and fails.
  const uint64_t asked = std::min<uint64_t>(PageRounded(size_ + 1), UINT32_MAX & ~uint64_t{4095});
  handle_->ReadAsync(data_->Data(), static_cast<uint32_t>(asked), 0, &io_result_);
  // A synchronous read has its result by now, so it is checked inline, before the lock is
  // released.
  if (!async_) OnAsyncDone();
  lock->Release();
  return true;
}

bool ReadFileJob::OnAsyncDone() {
  // No handle means Execute stopped before reading, and error_ already holds the reason unless the
  // torrent was removed.
  if (handle_ == nullptr) return true;
  const std::shared_ptr<SyncHandle> handle = std::move(handle_);
  handle_.reset();
  if (error_.IsError() || TorrentRemoved()) return true;
  const std::shared_ptr<FSBridgeImplBase> bridge = GetBridge();
  // With size_ 10000, a count of 9000 fails here, while 10001 passes and is trimmed to 10000
  // below. A short read without a system error is reported as a changed file.
  if (io_result_.count < size_) {
    file_info_ = bridge->CreateFileInfoFromHandle(handle);
    error_ = io_result_.error.IsError() ? io_result_.error : ErrorInfo(SE_FS_FILE_CHANGED);
    LogDebug(LogCategory::kFiles, "ReadFileJob: unable to read from file \"%s\" - %O",
             path_.c_str(), &error_);
    data_.reset();
    return true;
  }
  // The extra byte and the page rounding never reach the caller.
  data_ = std::make_shared<DiskBuffer>(SharedBufferPool::Share(data_->GetStorage()), 0, size_);
  if (compute_hashes_ && !ComputeHashes()) {
    error_ = ErrorInfo::FromSystemError(EINVAL);
    data_.reset();
    return true;
  }
  if (compute_hashes_ && WriteFSMetaIfDue(hash_, size_, path_, handle, " (DT)")) return true;
  if (!bridge->IsCloud()) file_info_ = bridge->CreateFileInfoFromHandle(handle);
  return true;
}

bool ReadFileJob::ComputeHashes() {
  // An empty file has no pieces and no hashes.
  if (size_ == 0) return true;
  const DirectTorrent::Args& args = direct_->GetArgs();
  if (args.run_context == nullptr || args.folder_key == nullptr) return false;
  TorrentHasher hasher;
  uint64_t hashed = 0;
  // The && chain fixes the order: set up, hash, then build the dictionary. Requiring hashed ==
  // size_ keeps a partly hashed buffer from producing torrent information.
  return hasher.Init(args.run_context, *args.folder_key, size_, direct_->GetPieceSize()) &&
         hasher.HashBuffer(*data_, 0, &hashed) && hashed == size_ &&
         hasher.BuildInfoDict(info_, hash_);
}

bool ReadFileJob::Complete() {
  // Moves the members out, so it can deliver only once; done_ is called unchecked and must be set.
  done_(error_, std::move(data_), file_info_, std::move(info_), std::move(hash_));
  return true;
}
