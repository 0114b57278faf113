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

// Answers piece reads from the cache or the disk, and uses the data read to fill in hashes that
// are still unknown. ReadRange queues one disk job, splits its result at piece borders and passes
// each part to the callback and then to DoneReadingPiece, which sends claimed pieces on to
// IndexReadPiece and OnPieceIndexed. A piece's index_state goes from unknown through claimed and
// hashing to known, and falls back to unknown on failure so that a later read can claim it.
// OnPeerBitfield starts such reads itself for pieces a peer has, and each finished read queues the
// next.
std::shared_ptr<CachePiece> TorrentFile::GetCachedPiece(uint64_t piece) const {
  if (services_.disk_cache == nullptr) return nullptr;
  return services_.disk_cache->Find(this, piece);
}

// The callback gets a single call with null data, for the first piece only, even if the refused
// read spanned several.
void TorrentFile::PostReadFailure(ReadCallback callback, const ErrorInfo& error, uint64_t piece) {
  // Answered on a later core-thread turn: the caller's request pump is not
  // re-entered from inside its own call.
  QueueDiskFunction(
      nullptr, [callback = std::move(callback), error, piece] { callback(error, piece, nullptr); },
      true);
}

// A zero length returns without calling back. A refusal leaves reads_in_flight_ untouched, since
// the read is counted only when its job is queued.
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
    // Rounds up to the first piece that begins inside the read. With pieces of 1000, a read of
    // 3000 from 1500 claims pieces 2 and 3, but not 1 or 4, which it covers in part.
    for (uint64_t piece = (offset + piece_size_ - 1) / piece_size_;
         piece < piece_count_ && piece * piece_size_ + PieceSize(piece) <= offset + length;
         ++piece) {
      if (piece_hashes_[piece].index_state != PieceHashIndex::kHashUnknown) continue;
      // Claiming before the job is queued keeps an overlapping read from hashing the same piece
      // again.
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
                       // The read from 1500 to 4500 is handed back as 1500-2000, 2000-3000,
                       // 3000-4000 and 4000-4500. After a disk error each of these pieces still
                       // gets its callback, with a null slice.
                       const uint64_t stop = std::min(end, (piece + 1) * piece_size_);
                       std::shared_ptr<DiskBuffer> slice;
                       if (!error.IsError()) {
                         slice = std::make_shared<DiskBuffer>(
                             SharedBufferPool::Share(data->GetStorage()),
                             data->GetBegin() + (at - offset), data->GetBegin() + (stop - offset));
                       }
                       // The callback runs while a failed piece is still claimed. The scan for
                       // unknown pieces, which may start from inside it, therefore passes over
                       // that piece instead of reading it again at once.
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
  // A changed file is reported whatever came before; other read errors only while no error is
  // recorded.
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
  // Carries the result from the worker to the completion step. It stays false if the hasher fails
  // or covers less than the whole buffer.
  auto hashed = std::make_shared<bool>(false);
  services_.workers->RunAsync(
      [hasher = hasher_, data, offset = piece * piece_size_, hashed] {
        uint64_t length = 0;
        *hashed = hasher->HashBuffer(*data, offset, &length) && length == data->Size();
      },
      [this, piece, hashed] {
        // Pairs with AddIoRef and comes before every early return, so a deleted torrent or a
        // failed hash gives its reference back too.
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
    // With 10 pieces and 9 indexed, the count stays at 9 until markIndexed is run from there.
    CompleteIndexing(markIndexed);
    return;
  }
  markIndexed();
}

void TorrentFile::OnPeerBitfield(TorrentPeer& connection, const uint8_t* bits, uint64_t count) {
  const auto peerHas = [bits](uint64_t piece) { return (bits[piece >> 3] >> (piece & 7)) & 1; };
  if (count > 0 && exists_on_disk_ && lazy_indexing_ && state_ == SEED && hasher_ != nullptr) {
    if (unknown_pieces_ == nullptr) {
      // One bit per piece, rounded up to whole groups of four bytes: 100 pieces take 16 bytes.
      unknown_pieces_ = std::make_unique<std::vector<uint8_t>>((piece_count_ + 31) / 32 * 4, 0);
    }
    std::vector<uint8_t>& unknown = *unknown_pieces_;
    int32_t added = 0;
    uint64_t lowest = piece_count_;
    for (uint64_t j = 0; j < piece_count_; ++j) {
      if (!peerHas(j) || piece_hashes_[j].index_state != PieceHashIndex::kHashUnknown ||
          TestBit(unknown, j)) {
        continue;
      }
      SetBit(unknown, j, true);
      ++added;
      lowest = std::min(lowest, j);
    }
    if (added != 0) {
      LogTf("will hash %d pieces with no hash but known to remote peer", added);
      MaybeQueueIndexingUnknownPiecesJob(lowest, piece_count_);
    } else if (unknown_reads_ == 0) {
      // With nothing added and no read out, the bitmap has no more use. While reads are out, the
      // last of their callbacks frees it.
      unknown_pieces_.reset();
    }
  }
  if (first_bitfield_seen_) return;
  // Set before the test below, so only the first bitfield can switch a torrent without metadata to
  // downloading, even if that bitfield was empty.
  first_bitfield_seen_ = true;
  if (count > 0 && !connection.PeerHasMetadata() && state_ == REC_METADATA) {
    const ByteVector& id = connection.GetPeerId();
    LogTf("peer [%04x] has %z pieces and no meta, turn lazy_indexing on",
          id.size() >= 20 ? (uint32_t{id[18]} << 8) | id[19] : 0u, count);
    lazy_indexing_ = true;
    UpdateLazyIndexing();
    InitPartialMetadata();
    SwitchState(DOWNLOAD);
  }
}

// Keeps up to four reads per disk worker going, so a pool of 2 allows 8. If the limit is already
// reached it just returns, and the callbacks of running reads find the newly marked pieces.
void TorrentFile::MaybeQueueIndexingUnknownPiecesJob(uint64_t first, uint64_t end) {
  if (unknown_pieces_ == nullptr || hasher_ == nullptr) return;
  const int32_t limit = 4 * settings_.disk_worker_pool_size;
  const auto pass = [&](uint64_t from, uint64_t to) {
    for (uint64_t i = from; i < to && unknown_reads_ < limit; ++i) {
      if (unknown_pieces_ == nullptr) return;
      if (!TestBit(*unknown_pieces_, i) ||
          piece_hashes_[i].index_state != PieceHashIndex::kHashUnknown) {
        continue;
      }
      LogTf("will hash piece %z as remote peer has it and its hash is locally unknown", i);
      ++unknown_reads_;
      // A refused read answers on a later turn, so the scan never re-enters
      // itself from inside this call.
      ReadRange(i * piece_size_, PieceSize(i),
                [this, i](const ErrorInfo&, uint64_t, const std::shared_ptr<DiskBuffer>&) {
                  // Frees the slot before scanning on from this piece. If the count is still 0
                  // after the scan, nothing more was queued and the bitmap can go.
                  --unknown_reads_;
                  MaybeQueueIndexingUnknownPiecesJob(i, piece_count_);
                  if (unknown_reads_ == 0) unknown_pieces_.reset();
                });
    }
  };
  if (unknown_reads_ >= limit) return;
  pass(first, end);
  // Wraps round to the pieces before the starting point, so a scan begun in the middle still
  // reaches them.
  if (first != 0) pass(0, first);
}
