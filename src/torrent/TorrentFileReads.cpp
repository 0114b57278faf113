// Serving reads to peers: cached pieces, and spans read from disk with one
// job and handed back per piece.

#include <algorithm>
#include <utility>
#include <vector>

#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskCacheEntry.h"
#include "fs/DiskIOCache.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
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
  // A complete file served before its hashes are known: each whole piece
  // the read covers whose hash is unknown is claimed, and hashed once read.
  std::vector<uint64_t> claimed;
  if (lazy_indexing_ && exists_on_disk_ && hasher_ != nullptr) {
    for (uint64_t piece = (offset + piece_size_ - 1) / piece_size_;
         piece < piece_count_ && piece * piece_size_ + PieceSize(piece) <= offset + length;
         ++piece) {
      if (piece_hashes_[piece].index_state != PieceHashIndex::kHashUnknown) continue;
      piece_hashes_[piece].index_state = PieceHashIndex::kHashClaimed;
      claimed.push_back(piece);
    }
  }
  ++reads_in_flight_;
  QueueDiskJob(std::make_unique<ReadJob>(
                   this,
                   [this, offset, claimed = std::move(claimed), callback = std::move(callback)](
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
                       DoneReadingPiece(
                           error,
                           std::find(claimed.begin(), claimed.end(), piece) != claimed.end(),
                           piece, slice);
                       at = stop;
                     }
                   },
                   offset, std::move(buffer), state_ == SEED ? kOriginalFile : kSuffixFile),
               false);
}

void TorrentFile::DoneReadingPiece(const ErrorInfo& error, bool lazy, uint64_t piece,
                                   const std::shared_ptr<DiskBuffer>& data) {
  if (!error.IsError()) {
    // Clearing the entry's read-error records is the files controller's.
    if (bytes_up_ == 0 && read_ok_listener_) read_ok_listener_();
    if (lazy) IndexReadPiece(piece, data);
    return;
  }
  if (lazy) piece_hashes_[piece].index_state = PieceHashIndex::kHashUnknown;
  LogTf("ReadFile: %O", &error);
  if (error.IsPreconditionFailed()) {
    ReportFileError(ERROR_FILE_CHANGED, error);
  } else if (error_ == nullptr) {
    ReportFileError(ERROR_NO_ERROR, error);
  }
}

void TorrentFile::IndexReadPiece(uint64_t piece, const std::shared_ptr<DiskBuffer>& data) {
  piece_hashes_[piece].index_state = PieceHashIndex::kHashHashing;
  if (services_.workers == nullptr || data == nullptr) {
    piece_hashes_[piece].index_state = PieceHashIndex::kHashUnknown;
    return;
  }
  // The storage reference keeps the torrent until the hash is in.
  AddIoRef();
  auto hashed = std::make_shared<bool>(false);
  services_.workers->RunAsync(
      [hasher = hasher_, data, offset = piece * piece_size_, hashed] {
        uint64_t length = 0;
        *hashed = hasher->HashBuffer(*data, offset, &length) && length == data->Size();
      },
      [this, piece, hashed] {
        ReleaseIoRef();
        if (IsDeleted()) return;
        if (!*hashed) {
          LogTf("unable to hash piece %z for indexing", piece);
          piece_hashes_[piece].index_state = PieceHashIndex::kHashUnknown;
          return;
        }
        OnPieceIndexed(piece);
      });
}

void TorrentFile::OnPieceIndexed(uint64_t piece) {
  const auto markIndexed = [this, piece] {
    ++indexed_pieces_;
    piece_hashes_[piece].index_state = PieceHashIndex::kHashKnown;
  };
  // The last unknown piece counts once the indexing has ended.
  if (indexed_pieces_ + 1 == piece_count_) {
    CompleteIndexing(markIndexed);
    return;
  }
  markIndexed();
}
