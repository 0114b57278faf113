// Serving reads to peers: cached pieces, and spans read from disk with one
// job and handed back per piece.

#include <utility>

#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskCacheEntry.h"
#include "fs/DiskIOCache.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"

std::shared_ptr<CachePiece> TorrentFile::GetCachedPiece(uint64_t piece) const {
  if (services_.disk_cache == nullptr) return nullptr;
  return services_.disk_cache->Find(this, piece);
}

void TorrentFile::PostReadFailure(ReadCallback callback, const ErrorInfo& error, uint64_t piece) {
  // Answered on a later core-thread turn: the caller's request pump is not
  // re-entered from inside its own call.
  QueueDiskFunction(
      nullptr, [callback = std::move(callback), error, piece] { callback(error, piece, nullptr); },
      true);
}

void TorrentFile::ReadRange(uint64_t offset, uint64_t length, ReadCallback callback) {
  if (piece_size_ == 0 || length == 0) return;
  if (reads_in_flight_ > kMaxReadsInFlight) {
    LogMessage(LogCategory::kFiles, "failing read request base=%Ld size=%z, %z pending",
               static_cast<int64_t>(offset), length, static_cast<uint64_t>(reads_in_flight_));
    PostReadFailure(std::move(callback),
                    ErrorInfo(SE_SD_OPERATION_DELAYED, "too many reads pending"),
                    offset / piece_size_);
    return;
  }
  auto buffer = std::make_shared<DiskBuffer>(length);
  if (buffer->IsEmpty()) {
    PostReadFailure(std::move(callback), ErrorInfo::FromSystemError(ENOMEM), offset / piece_size_);
    return;
  }
  ++reads_in_flight_;
  QueueDiskJob(std::make_unique<ReadJob>(
                   this,
                   [this, offset, callback = std::move(callback)](
                       const ErrorInfo& error, const std::shared_ptr<DiskBuffer>& data) {
                     if (IsDeleted()) return;
                     --reads_in_flight_;
                     uint64_t at = offset;
                     const uint64_t end = offset + data->Size();
                     while (at < end) {
                       const uint64_t piece = at / piece_size_;
                       const uint64_t stop = std::min(end, (piece + 1) * piece_size_);
                       std::shared_ptr<DiskBuffer> slice;
                       if (!error.IsError()) {
                         slice = std::make_shared<DiskBuffer>(
                             SharedBufferPool::Share(data->GetStorage()),
                             data->GetBegin() + (at - offset), data->GetBegin() + (stop - offset));
                       }
                       callback(error, piece, slice);
                       DoneReadingPiece(error, false, piece, slice);
                       at = stop;
                     }
                   },
                   offset, std::move(buffer), state_ == SEED ? kOriginalFile : kSuffixFile),
               false);
}

void TorrentFile::DoneReadingPiece(const ErrorInfo& error, bool /*lazy*/, uint64_t /*piece*/,
                                   const std::shared_ptr<DiskBuffer>& /*data*/) {
  if (!error.IsError()) {
    // Clearing the entry's read-error records is the files controller's.
    if (bytes_up_ == 0 && read_ok_listener_) read_ok_listener_();
    return;
  }
  LogTf("ReadFile: %O", &error);
  if (error.IsPreconditionFailed()) {
    ReportFileError(ERROR_FILE_CHANGED, error);
  } else if (error_ == nullptr) {
    ReportFileError(ERROR_NO_ERROR, error);
  }
}
