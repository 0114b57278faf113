// Chunk receipt and writes: received chunks go into the piece cache and the
// download file; a piece whose chunks are all written is hashed.

#include <algorithm>
#include <utility>

#include "core/AlignedBuf.h"
#include "core/AlignedBufWithStorage.h"
#include "core/CoreClock.h"
#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskCacheEntry.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"
#include "util/TimeBase.h"

// Takes each received chunk, counts it once, and sends it to disk by one of two paths. Outside
// range mode every chunk gets its own write job, and the piece is hashed when its last write ends;
// in range mode chunks gather in the piece cache and a finished range goes out as one write.
// Completion callbacks find the download record again by piece index, since it may have been
// deleted meanwhile. Bytes waiting for the disk are counted by QueuedWrite objects, and releasing
// them can prompt established peers to ask for more. A failed piece is put back to its unrequested
// state here too.
bool TorrentFile::IsDiskWriteQueueFull() const {
  return services_.disk_io != nullptr && services_.disk_io->IsWriteQueueFull();
}

uint64_t TorrentFile::DiskWriteQueueRoom() const {
  // With no disk service there is no limit, so the largest value is returned. Otherwise the
  // comparison comes before the subtraction, because a queue already past the cap would wrap the
  // unsigned result to a huge room instead of 0.
  if (services_.disk_io == nullptr) return UINT64_MAX;
  const uint64_t queued = services_.disk_io->GetQueuedWriteBytes();
  return queued < DiskIO::kMaxQueuedWriteBytes ? DiskIO::kMaxQueuedWriteBytes - queued : 0;
}

uint64_t TorrentFile::GetCachedPieceHoldBytes() const {
  uint64_t bytes = 0;
  for (const auto& [piece, hold] : cache_holds_) bytes += PieceSize(piece);
  return bytes;
}

void TorrentFile::HoldCachedPiece(uint64_t piece, uint64_t size) {
  // Only the first cached chunk of a piece creates the count; later chunks find it in the map, so
  // a piece of four chunks is counted once at its full size, not four times.
  std::shared_ptr<DiskIO::QueuedWrite>& hold = cache_holds_[piece];
  if (hold == nullptr) hold = std::make_shared<DiskIO::QueuedWrite>(services_.disk_io, size);
}

void TorrentFile::DropCachedPieceHold(uint64_t piece, bool askAgain) {
  const auto found = cache_holds_.find(piece);
  if (found == cache_holds_.end()) return;
  // The hold leaves the map before it is released, so peers called through OnDiskRoom already see
  // cache_holds_ without this piece.
  const std::shared_ptr<DiskIO::QueuedWrite> hold = std::move(found->second);
  cache_holds_.erase(found);
  if (hold->Release() && askAgain) ForEachEstablished([](TorrentPeer& peer) { peer.OnDiskRoom(); });
}

DownloadPiece* TorrentFile::GetDownloadPiece(uint64_t piece) const {
  if (piece_states_.empty() || piece >= piece_count_) {
    ASSERT_FAILED();
    return nullptr;
  }
  return piece_states_[piece].download;
}

void TorrentFile::GotChunk(DownloadPiece* piece, const ChunkID::Key& key, AlignedBuf&& data,
                           const std::shared_ptr<TorrentPeer>& sender) {
  // Takes over the storage reference that came with data and clears the source pointer, so the
  // buffer has one owner here and each early return below lets go of it.
  SharedBufferPool::Ref buffer(data.storage);
  data.storage = nullptr;
  if (piece == nullptr || key.chunk >= piece->chunk_count) {
    ASSERT_FAILED();
    return;
  }
  DownloadPiece::Chunk& chunk = piece->chunks[key.chunk];
  ASSERT_OR_REPORT((chunk.flags & DownloadPiece::kRequested) != 0);
  ASSERT_OR_REPORT(piece->chunks_to_write != 0);
  ASSERT_OR_REPORT(key.length >= piece->ChunkLength(key.chunk));
  // A duplicate is dropped before any counter changes; counting it again would inflate have_bytes_
  // and bring chunks_to_receive to zero too early.
  if ((chunk.flags & DownloadPiece::kReceived) != 0) {
    if (sender != nullptr) sender->ForgetChunk(key);
    return;
  }
  // The request pipeline sends chunks only while downloading.
  if (state_ != DOWNLOAD) return;
  last_activity_ = CachedMonotonicSeconds();
  chunk.receive_time = GetMonotonicMicroseconds();
  // The conditional yields a temporary in either case, and binding it to a const reference keeps
  // it alive to the end of the function. A null sender gives an empty id.
  const ByteVector& peerId = sender != nullptr ? sender->GetPeerId() : ByteVector();
  // The tag is the last two bytes of the peer id, high byte first: an id ending in 0x12 0x34 gives
  // 0x1234. Shorter ids give 0.
  chunk.peer_tag = peerId.size() >= 2
                       ? static_cast<uint16_t>((peerId[peerId.size() - 2] << 8) | peerId.back())
                       : 0;
  chunk.flags |= DownloadPiece::kReceived;
  std::vector<ByteVector>& contributors = piece_contributors_[piece->piece];
  if (std::find(contributors.begin(), contributors.end(), peerId) == contributors.end()) {
    contributors.push_back(peerId);
  }
  const uint64_t length = piece->ChunkLength(key.chunk);
  have_bytes_ += length;
  ASSERT_OR_REPORT(have_bytes_ <= file_size_);
  bytes_down_ += length;
  // Falls on arrival, while chunks_to_write falls only once the data is on disk, so a piece can be
  // fully received and still not ready to hash.
  --piece->chunks_to_receive;
  DiskIOCache* cache = services_.disk_cache.get();
  const uint64_t offset = key.chunk * piece->chunk_size;
  if (IsRangeMode()) {
    std::shared_ptr<CachePiece> entry =
        cache != nullptr ? cache->Find(this, piece->piece) : nullptr;
    if (entry == nullptr) {
      DisconnectPeers("no cache entry for range download");
      return;
    }
    // Range chunks are only copied into the cache here; nothing is queued for disk until the whole
    // range has arrived.
    entry->Write(offset, length, buffer->Data() + data.offset);
    const uint64_t rangeStart = piece->range_start;
    if (!RangeReceived(rangeStart)) return;
    LogTf("finished downloading range %z", rangeStart);
    if (!range_in_order_) {
      QueueRangeWrite(rangeStart);
      return;
    }
    if (rangeStart != next_range_to_write_) {
      LogTf("downloaded range is out of order: %z/%z", rangeStart, next_range_to_write_);
      highest_finished_range_ = std::max(highest_finished_range_, rangeStart);
      return;
    }
    // Writes the awaited range and then any later ones that were held back. With ranges starting
    // at 0, 4 and 8, if 4 finishes first it is only noted as highest; when 0 finishes, 0 and 4 are
    // queued in turn, and the loop stops with 8 as the next to write because the highest finished
    // range is 4.
    for (;;) {
      QueueRangeWrite(next_range_to_write_);
      const uint64_t end = RangeEnd(next_range_to_write_);
      if (end == piece_count_) break;
      next_range_to_write_ = end;
      if (highest_finished_range_ < end || !RangeReceived(end)) break;
    }
    highest_finished_range_ = std::max(highest_finished_range_, rangeStart);
    return;
  }
  const uint64_t begin = data.offset;
  auto view =
      std::make_shared<DiskBuffer>(SharedBufferPool::Share(buffer.get()), begin, begin + length);
  std::shared_ptr<CachePiece> entry;
  // The received chunk counts until its write ends; the piece's cached
  // buffer counts whole from here until its hash ends (HoldCachedPiece).
  uint64_t held = length;
  // A chunk off a cache block boundary stays out of the cache; its piece is
  // read back for hashing.
  if (cache != nullptr && cache->GetLimit() >= piece->piece_length &&
      offset % CachePiece::kMaxBlockSize == 0) {
    // A chunk that is the whole piece and starts at the front of its buffer can be shared with the
    // cache without a copy. The piece's hold then covers that same memory, so the chunk's own
    // count becomes 0 to avoid counting it twice.
    if (length == piece->piece_length && begin == 0) {
      entry = cache->Put(this, piece->piece, length, SharedBufferPool::Share(buffer.get()));
      // The cached piece is the received buffer itself.
      if (entry != nullptr) held = 0;
    } else {
      entry = cache->GetOrCreate(this, piece->piece, piece->piece_length);
      if (entry != nullptr) entry->Write(offset, length, buffer->Data() + begin);
    }
    if (entry != nullptr) HoldCachedPiece(piece->piece, piece->piece_length);
  }
  // The callback takes plain indexes, not the piece pointer, because RemoveDownloadPiece may
  // delete the record before the write ends.
  const uint64_t index = piece->piece;
  const uint64_t chunkIndex = key.chunk;
  std::shared_ptr<TorrentPeer> keep = sender;
  auto queued = std::make_shared<DiskIO::QueuedWrite>(services_.disk_io, held);
  QueueDiskJob(std::make_unique<WriteChunkJob>(
                   this,
                   [this, index, chunkIndex, entry, keep, queued](const ErrorInfo& error) {
                     // Before the chunk's release asks its connection for more.
                     queued->Release();
                     OnDoneWriteToDisk(index, error, chunkIndex);
                   },
                   index * piece_size_ + offset, std::move(view)),
               false);
}

// Queues one write for all pieces of the range, taken from the start of the buffer they share. The
// checks require a readable first piece and an allocation that, less its overhead, covers the
// whole range, so the view cannot run past the buffer.
void TorrentFile::QueueRangeWrite(uint64_t rangeStart) {
  const uint64_t bytes = RangeBytes(rangeStart);
  std::shared_ptr<CachePiece> first =
      services_.disk_cache != nullptr ? services_.disk_cache->Find(this, rangeStart) : nullptr;
  // A range lies in one buffer of the cache, its first piece at the start.
  if (first == nullptr ||
      first->GetReadBuffer(0, PieceSize(rangeStart), PieceSize(rangeStart)) == nullptr ||
      first->GetBuffer()->AllocLength() - AlignedBufWithStorage::kOverhead < bytes) {
    ASSERT_FAILED();
    return;
  }
  auto view = std::make_shared<DiskBuffer>(SharedBufferPool::Share(first->GetBuffer()), 0, bytes);
  auto queued = std::make_shared<DiskIO::QueuedWrite>(services_.disk_io, bytes);
  QueueDiskJob(std::make_unique<WriteChunkJob>(
                   this,
                   [this, rangeStart, queued](const ErrorInfo& error) {
                     queued->Release();
                     OnDoneWriteRangeToDisk(rangeStart, error);
                   },
                   rangeStart * piece_size_, std::move(view)),
               false);
}

void TorrentFile::HashPieceAfterWrite(uint64_t piece) {
  if (IsWanted(piece)) ClearWanted(piece);
  ASSERT_OR_REPORT(!HasPiece(piece) && !IsPickable(piece));
  std::shared_ptr<CachePiece> entry =
      services_.disk_cache != nullptr ? services_.disk_cache->Find(this, piece) : nullptr;
  const uint64_t size = PieceSize(piece);
  std::shared_ptr<DiskBuffer> view;
  // The view stays null unless the cache can supply the full piece; the hash job then gets no
  // buffer and the piece's hold is dropped instead.
  if (entry != nullptr) view = entry->GetReadBuffer(0, size, size);
  // A hash of the cached piece holds its buffer, written or not: it counts
  // among what waits for the disk until the hash ends, the piece's own
  // count carried into the hash.
  std::shared_ptr<DiskIO::QueuedWrite> held;
  if (view != nullptr) {
    // Moving the existing count into the callback keeps the bytes counted without a gap or a
    // double count. A range piece has none from GotChunk, whose range branch returns before
    // HoldCachedPiece, so a new one is made.
    if (const auto found = cache_holds_.find(piece); found != cache_holds_.end()) {
      held = std::move(found->second);
      cache_holds_.erase(found);
    } else {
      held = std::make_shared<DiskIO::QueuedWrite>(services_.disk_io, size);
    }
  } else {
    DropCachedPieceHold(piece);
  }
  QueueHashJob(piece * piece_size_, size, std::move(view), kSuffixFile,
               [this, piece, size, entry, held](ByteVector hash, const ErrorInfo& error,
                                                const std::shared_ptr<DiskBuffer>&) {
                 const bool room = held != nullptr && held->Release();
                 OnDoneHashing(piece, size, hash, error);
                 // As when a hold is dropped: room, or this torrent's
                 // last counted piece done.
                 if (room || (held != nullptr && cache_holds_.empty())) {
                   ForEachEstablished([](TorrentPeer& peer) { peer.OnDiskRoom(); });
                 }
               });
}

void TorrentFile::OnDoneWriteToDisk(uint64_t piece, const ErrorInfo& error, uint64_t chunk) {
  if (error_ != nullptr) return;
  // The lookup is repeated because the download may have been dropped while the write was queued;
  // a late completion is then only logged.
  DownloadPiece* record =
      piece_states_.empty() || piece >= piece_count_ ? nullptr : piece_states_[piece].download;
  if (record == nullptr || chunk >= record->chunk_count) {
    LogTf("piece download aborted while writing chunk %z/%z", piece, chunk);
    return;
  }
  if (error.IsError()) {
    if (error.system_error == ENOENT) {
      LogTf("missing or broken suffix file on WriteToDisk");
      published_have_count_ = 0;
      if (have_listener_) have_listener_(0, {});
    }
    ReportFileError(ERROR_WRITE_TO_DISK, error);
    return;
  }
  if (IsDeleted()) return;
  ReleaseChunk(*record, chunk);
  record->chunks[chunk].flags |= DownloadPiece::kWritten;
  // Writes may end in any order; only the one that brings the count to zero starts the hash.
  if (--record->chunks_to_write == 0) HashPieceAfterWrite(piece);
}

void TorrentFile::OnDoneWriteRangeToDisk(uint64_t rangeStart, const ErrorInfo& error) {
  if (error_ != nullptr) return;
  if (error.IsError()) {
    if (error.system_error == ENOENT) {
      LogTf("missing or broken suffix file on WriteRangeToDisk");
      published_have_count_ = 0;
      if (have_listener_) have_listener_(0, {});
    }
    ReportFileError(ERROR_WRITE_TO_DISK, error);
    return;
  }
  if (IsDeleted()) return;
  // One write completes every piece of the range, so each record has all its chunks marked and its
  // count set straight to zero before its own hash is queued. Pieces without a record are skipped.
  for (uint64_t i = rangeStart; i < RangeEnd(rangeStart); ++i) {
    DownloadPiece* record = piece_states_[i].download;
    if (record == nullptr) continue;
    for (uint64_t c = 0; c < record->chunk_count; ++c) {
      record->chunks[c].flags |= DownloadPiece::kWritten;
      ReleaseChunk(*record, c);
    }
    record->chunks_to_write = 0;
    LogTf("written range %z/%z", rangeStart, i);
    HashPieceAfterWrite(i);
  }
}

void TorrentFile::ReleaseChunk(DownloadPiece& piece, uint64_t chunk) {
  DownloadPiece::Chunk& state = piece.chunks[chunk];
  // The chunk holds its requester weakly, so the peer may already be gone; the chunk's side is
  // cleared either way.
  if (std::shared_ptr<TorrentPeer> requester = state.requester_ref.lock()) {
    requester->ForgetChunk(
        ChunkID::Key{piece.piece, chunk * piece.chunk_size, piece.ChunkLength(chunk), chunk});
  }
  state.ReleaseRequester();
}

void TorrentFile::RemoveDownloadPiece(uint64_t piece) {
  for (auto it = download_pieces_.begin(); it != download_pieces_.end();) {
    DownloadPiece* record = *it;
    if (record->piece != piece) {
      ++it;
      continue;
    }
    it = download_pieces_.erase(it);
    DropCachedPieceHold(piece);
    for (uint64_t c = 0; c < record->chunk_count; ++c) ReleaseChunk(*record, c);
    // The state's pointer is cleared before the delete, so GetDownloadPiece cannot hand out a
    // freed record.
    piece_states_[piece].download = nullptr;
    piece_states_[piece].flags &= static_cast<uint8_t>(~1u);
    delete record;
  }
}

// Makes a fully requested piece downloadable again: its bytes leave have_bytes_, stopping at 0
// rather than wrapping, and it becomes wanted. Clearing the flags matters because GotChunk would
// otherwise drop the new data as duplicates.
void TorrentFile::ResetDownloadPiece(DownloadPiece& piece) {
  ASSERT_OR_REPORT(piece.chunks_to_request == 0);
  const uint64_t size = PieceSize(piece.piece);
  have_bytes_ = have_bytes_ > size ? have_bytes_ - size : 0;
  if (!IsWanted(piece.piece)) SetWanted(piece.piece);
  piece.chunks_to_request = piece.chunk_count;
  piece.chunks_to_write = piece.chunk_count;
  piece.chunks_to_receive = piece.chunk_count;
  for (uint64_t c = 0; c < piece.chunk_count; ++c) {
    ReleaseChunk(piece, c);
    piece.chunks[c].flags = 0;
  }
  piece_contributors_.erase(piece.piece);
}

// In range mode one bad piece resets its whole range, since a range is received and written as a
// unit. If pieces 4 to 7 form a range and 6 fails, 4, 5 and 7 are fetched again as well.
void TorrentFile::ResetFailedPiece(DownloadPiece& piece) {
  if (!IsRangeMode()) {
    ResetDownloadPiece(piece);
    return;
  }
  const uint64_t start = piece.range_start;
  const uint64_t chunkSize = piece.chunk_size;
  for (uint64_t i = start; i < RangeEnd(start); ++i) {
    if (DownloadPiece* record = piece_states_[i].download) {
      ResetDownloadPiece(*record);
    } else {
      // A piece with no record may already be marked as had; that mark is removed and a new record
      // started with the same chunk size, tied to the range by range_start.
      if (HasPiece(i)) ClearPieceHave(i);
      StartDownloadPiece(i, chunkSize)->range_start = start;
    }
  }
}
