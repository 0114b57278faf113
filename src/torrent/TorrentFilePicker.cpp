// The piece picker: which chunks a connection requests next, and the
// chunks that come back unanswered.

#include <algorithm>
#include <cstdlib>

#include "core/CoreClock.h"
#include "fs/DiskIOCache.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentFile.h"
#include "util/TimeBase.h"

namespace {

// Chooses the chunks to ask of a peer and takes back those that go unanswered. PickChunks tries a
// probation peer's own pieces, then the hinted range, then pieces in progress and new ranges, with
// the in-progress pass before or after the new ones, until the count or byte budget is spent.
// RequestChunksOfPiece marks each chunk requested as it hands it to the callback. ReturnChunk
// undoes that mark and drops a piece or range that has nothing requested left. Both keep
// chunks_to_request and the wanted set in step, so a change to one needs a matching change in the
// other.
constexpr uint64_t kLeastChunk = 32768;
// Pieces in progress above which, and present pieces below which, the
// in-progress pass runs first.
constexpr size_t kManyInProgress = 20;
constexpr uint64_t kFewPresent = 4;

// A range that may be started, named by its first piece. One piece out of recentHaves makes the
// whole range recent, and rank is the lowest availability in it, so a single rare piece makes the
// range rare.
struct PickerCandidate {
  uint64_t start = 0;
  uint8_t recent = 0;
  int32_t rank = 0;
};

// The minimal standard generator orders runs of equal candidates.
class PickerParkMiller {
 public:
  // A state of 0 would multiply to 0 forever, so a zero seed becomes 1.
  explicit PickerParkMiller(uint32_t seed) : state_(seed == 0 ? 1 : seed) {}
  uint32_t Next() {
    // The product needs 64 bits before the modulo: a state near 2147483646 times 16807 is far
    // beyond 32 bits. Seed 1 gives 16807, then 282475249.
    state_ = static_cast<uint32_t>((uint64_t{state_} * 16807) % 2147483647);
    return state_;
  }

 private:
  uint32_t state_;
};

// Bits count from the lowest of each byte: piece 10 is bit 2 of byte 1. There is no bounds check,
// so the caller must pass an index that the bitmap covers.
bool PickerBit(const uint8_t* bits, uint64_t i) {
  return ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

}  // namespace

// With max_chunk_size at 0 the receive rate is ignored and the peer's limit, capped by the piece
// size, is used as it is. Otherwise a rate of 65536 or less gives the least chunk, or the whole
// piece if that is smaller.
uint64_t TorrentFile::ChunkSizeFor(uint64_t maxRequest, uint64_t receiveRate) const {
  // No handshake yet: the size a handshake without "max_req" gives.
  if (maxRequest == 0) maxRequest = kLeastChunk;
  if (settings_.max_chunk_size == 0) return std::min(maxRequest, piece_size_);
  if (receiveRate > 2 * kLeastChunk) {
    const uint64_t u = std::min({receiveRate, settings_.max_chunk_size, maxRequest, piece_size_});
    if (u >= 2 * kLeastChunk) {
      // Doubles from 65536 to the largest power of two within the tightest limit. A rate of 300000
      // with the other limits at 1048576 passes 131072 and ends at 262144, since 524288 would
      // exceed 300000.
      uint64_t size = 2 * kLeastChunk;
      while (size * 2 <= u) size *= 2;
      return size;
    }
  }
  return std::min(kLeastChunk, piece_size_);
}

// Stays undecided, and answers true, while every connection has all pieces, which includes having
// no connections. The first incomplete peer found settles it: from then on the connections are not
// looked at here, and just the stored flag or the force setting can give true.
bool TorrentFile::DecideSequential() {
  if (!sequential_decided_) {
    bool allComplete = true;
    for (const auto& connection : connections_) {
      if (!connection->HasAllPieces()) allComplete = false;
    }
    if (allComplete) return true;
    sequential_allowed_ = false;
    sequential_decided_ = true;
  }
  return sequential_allowed_ || settings_.force_sequential_download;
}

// Walks the chunks in order and skips those already requested. countLimit must be at least 1,
// because it is compared after a chunk has been handed out. The byte budget may end below zero:
// 40000 with chunks of 32768 gives two chunks and leaves -25536.
uint64_t TorrentFile::RequestChunksOfPiece(const std::shared_ptr<TorrentPeer>& connection,
                                           DownloadPiece& piece, const ChunkCallback& callback,
                                           int64_t& byteBudget, uint64_t countLimit) {
  if (!MayRequestOf(connection, piece)) return 0;
  piece.last_request_time = CachedMonotonicSeconds();
  // Counted whole from its first request, and again when it is asked for
  // after it lay idle: its first chunk makes the cached buffer, whatever
  // share of the piece is asked.
  if (!IsRangeMode() && services_.disk_cache != nullptr &&
      services_.disk_cache->GetLimit() >= piece.piece_length) {
    HoldCachedPiece(piece.piece, piece.piece_length);
  }
  ASSERT_OR_REPORT(piece.chunks_to_request != 0);
  uint64_t chosen = 0;
  for (uint64_t i = 0; i < piece.chunk_count; ++i) {
    DownloadPiece::Chunk& chunk = piece.chunks[i];
    if ((chunk.flags & DownloadPiece::kRequested) != 0) continue;
    const uint64_t length = piece.ChunkLength(i);
    ASSERT_OR_REPORT(length != 0);
    callback(ChunkID::Key{piece.piece, i * piece.chunk_size, length, i});
    ++chosen;
    byteBudget -= static_cast<int64_t>(length);
    // Set just once, so a chunk that was returned and asked for again keeps the time of its first
    // request.
    if (chunk.first_request_time == 0) chunk.first_request_time = GetMonotonicMicroseconds();
    chunk.flags =
        static_cast<uint8_t>((chunk.flags & ~DownloadPiece::kRejected) | DownloadPiece::kRequested);
    chunk.requester = connection.get();
    chunk.requester_ref = connection;
    // The last free chunk takes the piece out of the wanted set; ReturnChunk puts it back when one
    // becomes free.
    if (--piece.chunks_to_request == 0) {
      if (IsWanted(piece.piece)) ClearWanted(piece.piece);
      return chosen;
    }
    if (chosen == countLimit || byteBudget < 1) return chosen;
  }
  return chosen;
}

// Gathers indexes, not pointers, and looks each piece up again before use, so one that has ended
// or been filled in the meantime is skipped. Lower pieces come first. exhausted tells the caller
// that a budget ran out, not that the pieces did.
void TorrentFile::InProgressPass(const std::shared_ptr<TorrentPeer>& connection,
                                 const uint8_t* peerBits, const ChunkCallback& callback,
                                 int64_t& byteBudget, uint64_t countBudget, uint64_t& chosen,
                                 bool& exhausted) {
  std::vector<uint64_t> pieces;
  for (const DownloadPiece* piece : download_pieces_) {
    if (PickerBit(peerBits, piece->piece) && piece->chunks_to_request > 0) {
      pieces.push_back(piece->piece);
    }
  }
  std::sort(pieces.begin(), pieces.end());
  for (uint64_t index : pieces) {
    DownloadPiece* piece = piece_states_[index].download;
    if (piece == nullptr || piece->chunks_to_request == 0) continue;
    chosen += RequestChunksOfPiece(connection, *piece, callback, byteBudget, countBudget - chosen);
    if (chosen >= countBudget || byteBudget < 1) {
      exhausted = true;
      return;
    }
  }
}

// Limited to pieces with an entry in cache_holds_ that are already downloading; it starts no new
// piece and applies neither the probation rule nor the range window.
uint64_t TorrentFile::PickChunksOfHeldPieces(const std::shared_ptr<TorrentPeer>& connection,
                                             const uint8_t* peerBits, const ChunkCallback& callback,
                                             int64_t& byteBudget, uint64_t countBudget) {
  if (piece_states_.empty() || countBudget == 0 || byteBudget < 1) return 0;
  if (connection != nullptr && IsPeerCutOff(connection->GetPeerId())) return 0;
  uint64_t chosen = 0;
  for (const auto& [index, hold] : cache_holds_) {
    DownloadPiece* piece = index < piece_count_ ? piece_states_[index].download : nullptr;
    if (piece == nullptr || piece->chunks_to_request == 0 || !PickerBit(peerBits, index)) continue;
    chosen += RequestChunksOfPiece(connection, *piece, callback, byteBudget, countBudget - chosen);
    if (chosen >= countBudget || byteBudget < 1) break;
  }
  return chosen;
}

uint64_t TorrentFile::PickChunks(const std::shared_ptr<TorrentPeer>& connection,
                                 const uint8_t* peerBits, const ChunkCallback& callback,
                                 int64_t& byteBudget, uint64_t countBudget, uint64_t hintPiece,
                                 uint64_t maxRequest, uint64_t receiveRate,
                                 std::span<const uint64_t> recentHaves) {
  if (piece_states_.empty() || countBudget == 0 || byteBudget < 1) return 0;
  // A peer whose pieces keep failing their hash is asked for nothing more.
  if (connection != nullptr && IsPeerCutOff(connection->GetPeerId())) return 0;
  // True ends the pick even when own is 0: the peer must wait for its unverified piece. On false
  // the byte budget may have been cut to one piece, and that cut holds for all the steps below.
  if (uint64_t own = 0;
      PickOnProbation(connection, peerBits, callback, byteBudget, countBudget, own)) {
    return own;
  }
  // Holds back new requests while finished ranges run too far ahead of the one to be written next.
  // The first comparison keeps the unsigned subtraction from wrapping. With a span of 8 and 16
  // next to write, 24 still passes and 25 stops the pick.
  if (IsRangeMode() && range_in_order_ && highest_finished_range_ >= next_range_to_write_ &&
      highest_finished_range_ - next_range_to_write_ > range_span_) {
    return 0;
  }
  const uint64_t chunkSize = ChunkSizeFor(maxRequest, receiveRate);
  const uint64_t span = GetRangeSpan();
  uint64_t chosen = 0;
  const auto used = [&] { return chosen >= countBudget || byteBudget < 1; };
  if (hintPiece != UINT64_MAX && hintPiece < piece_count_) {
    // The hint is widened to its whole range: piece 21 with a span of 8 starts at 16. Only pieces
    // already in progress are served here.
    const uint64_t start = hintPiece - hintPiece % span;
    for (uint64_t i = start; i < RangeEnd(start); ++i) {
      DownloadPiece* piece = piece_states_[i].download;
      if (piece == nullptr || piece->chunks_to_request == 0 || !PickerBit(peerBits, i)) continue;
      chosen +=
          RequestChunksOfPiece(connection, *piece, callback, byteBudget, countBudget - chosen);
      if (used()) return chosen;
    }
  }
  const bool sequential = DecideSequential();
  bool exhausted = false;
  bool passDone = false;
  if (download_pieces_.size() > kManyInProgress || have_count_ < kFewPresent || sequential) {
    InProgressPass(connection, peerBits, callback, byteBudget, countBudget, chosen, exhausted);
    passDone = true;
    if (exhausted) return chosen;
  }
  std::vector<uint8_t> recent(have_bits_.size(), 0);
  for (uint64_t piece : recentHaves) {
    if (piece < piece_count_) SetBit(recent, piece, true);
  }
  std::vector<PickerCandidate> candidates;
  for (uint64_t start = 0; start < piece_count_; start += span) {
    // A range is worth starting only if the peer has all of it and some of it is still needed
    // here.
    if (!RangeHasAll(peerBits, start) || RangeHasAll(have_bits_.data(), start)) continue;
    bool free = true;
    PickerCandidate candidate{start, 0, INT32_MAX};
    for (uint64_t i = start; i < RangeEnd(start); ++i) {
      // One piece present or in progress rules the range out as a new start; what is left of it
      // belongs to the in-progress pass.
      if (piece_states_[i].download != nullptr || HasPiece(i)) free = false;
      if (PickerBit(recent.data(), i)) candidate.recent = 1;
      candidate.rank = std::min<int32_t>(candidate.rank, piece_states_[i].availability);
    }
    if (free) candidates.push_back(candidate);
  }
  if (!sequential) {
    // Recent ranges lead, then the rarest, then the lowest index. Sequential mode skips the sort,
    // as the candidates were gathered in index order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const PickerCandidate& a, const PickerCandidate& b) {
                       if (a.recent != b.recent) return a.recent > b.recent;
                       if (a.rank != b.rank) return a.rank < b.rank;
                       return a.start < b.start;
                     });
  }
  for (size_t run = 0; run < candidates.size();) {
    size_t end = run + 1;
    while (end < candidates.size() && candidates[end].recent == candidates[run].recent &&
           candidates[end].rank == candidates[run].rank) {
      ++end;
    }
    // Ranges equal in recent and rank form a run. A run of three or more, or the last one, is
    // shuffled; a run of two with others after it keeps its index order. The shuffle waits until
    // the run is reached, so an early return saves it.
    if (!sequential && (end - run >= 3 || end == candidates.size())) {
      PickerParkMiller random(static_cast<uint32_t>(rand() % 2147483647));
      // Fisher-Yates from the back: each step swaps the last open slot with one drawn from the
      // slots up to and including it.
      for (size_t i = end - run; i > 1; --i) {
        std::swap(candidates[run + i - 1], candidates[run + random.Next() % i]);
      }
    }
    for (size_t c = run; c < end; ++c) {
      const uint64_t start = candidates[c].start;
      if (IsRangeMode()) ReserveRangeInCache(start);
      // Every piece of the range is started before any chunk is requested. If the budget then runs
      // out midway, the rest already counts as in progress and a later in-progress pass can fill
      // it.
      for (uint64_t i = start; i < RangeEnd(start); ++i) {
        if (IsDuplicate(i)) continue;
        if (piece_states_[i].download != nullptr) {
          ASSERT_FAILED();
          continue;
        }
        DownloadPiece* piece = StartDownloadPiece(i, chunkSize);
        piece->range_start = IsRangeMode() ? start : DownloadPiece::kNoRange;
        SkipDuplicatesOf(i);
      }
      for (uint64_t i = start; i < RangeEnd(start); ++i) {
        DownloadPiece* piece = piece_states_[i].download;
        if (IsDuplicate(i) || piece == nullptr || piece->chunks_to_request == 0) continue;
        chosen +=
            RequestChunksOfPiece(connection, *piece, callback, byteBudget, countBudget - chosen);
        if (used()) return chosen;
      }
    }
    run = end;
  }
  if (!passDone) {
    InProgressPass(connection, peerBits, callback, byteBudget, countBudget, chosen, exhausted);
  }
  return chosen;
}

// Chunks are matched by connection object, contributors by peer id, so a peer that returns on a
// new connection is still tied to a piece it helped to fill.
bool TorrentFile::IsUnverifiedPieceOf(const DownloadPiece& piece,
                                      const TorrentPeer& connection) const {
  for (uint64_t i = 0; i < piece.chunk_count; ++i) {
    if (piece.chunks[i].requester == &connection) return true;
  }
  const auto it = piece_contributors_.find(piece.piece);
  return it != piece_contributors_.end() && std::find(it->second.begin(), it->second.end(),
                                                      connection.GetPeerId()) != it->second.end();
}

// Returns true when the peer already has a share in an unverified piece, even one with no chunk
// left to ask for. chosen grows only in that case.
bool TorrentFile::PickOnProbation(const std::shared_ptr<TorrentPeer>& connection,
                                  const uint8_t* peerBits, const ChunkCallback& callback,
                                  int64_t& byteBudget, uint64_t countBudget, uint64_t& chosen) {
  // A range is hashed only once whole: its sender must be free to fill it.
  if (connection == nullptr || IsRangeMode() || !blame_.IsOnProbation(connection->GetPeerId())) {
    return false;
  }
  bool own = false;
  // Iterates over a copy of the list, so changes to download_pieces_ during the callbacks do not
  // break the loop.
  for (DownloadPiece* piece : std::vector<DownloadPiece*>(download_pieces_)) {
    if (!IsUnverifiedPieceOf(*piece, *connection)) continue;
    own = true;
    if (piece->chunks_to_request == 0 || !PickerBit(peerBits, piece->piece)) continue;
    chosen += RequestChunksOfPiece(connection, *piece, callback, byteBudget, countBudget - chosen);
    if (chosen >= countBudget || byteBudget < 1) break;
  }
  // Without a piece of its own it may start one, and no more.
  if (!own) byteBudget = std::min(byteBudget, static_cast<int64_t>(piece_size_));
  return own;
}

void TorrentFile::ReturnRequest(const ChunkID::Key& key, bool rejected) {
  if (piece_states_.empty() || key.piece >= piece_count_) {
    ASSERT_FAILED();
    return;
  }
  DownloadPiece* piece = piece_states_[key.piece].download;
  // Not an error: the piece may have ended while the request was still out.
  if (piece == nullptr) return;
  if (key.chunk >= piece->chunk_count) {
    ASSERT_FAILED();
    return;
  }
  DownloadPiece::Chunk& chunk = piece->chunks[key.chunk];
  ASSERT_OR_REPORT(key.length >= piece->ChunkLength(key.chunk));
  ASSERT_OR_REPORT((chunk.flags & DownloadPiece::kReceived) == 0);
  ASSERT_OR_REPORT((chunk.flags & DownloadPiece::kRequested) != 0);
  // Marked before ReturnChunk, which may destroy the piece. The mark lasts until the chunk is
  // requested again.
  if (rejected) chunk.flags |= DownloadPiece::kRejected;
  ReturnChunk(*piece, key.chunk);
}

void TorrentFile::ReturnChunk(DownloadPiece& piece, uint64_t index) {
  if (index >= piece.chunk_count) {
    ASSERT_FAILED();
    return;
  }
  DownloadPiece::Chunk& chunk = piece.chunks[index];
  if ((chunk.flags & DownloadPiece::kReceived) != 0 ||
      (chunk.flags & DownloadPiece::kRequested) == 0) {
    // A received chunk stays requested; giving it back would fetch it twice.
    ASSERT_FAILED();
    return;
  }
  chunk.flags &= static_cast<uint8_t>(~DownloadPiece::kRequested);
  chunk.ReleaseRequester();
  // A count of 0 before the increment means the piece was fully requested and had left the wanted
  // set, so it goes back in.
  if (piece.chunks_to_request++ == 0 && !IsWanted(piece.piece)) SetWanted(piece.piece);
  const uint64_t pieceIndex = piece.piece;
  if (IsRangeMode()) {
    const uint64_t start = piece.range_start == DownloadPiece::kNoRange
                               ? pieceIndex - pieceIndex % GetRangeSpan()
                               : piece.range_start;
    // A range is given up only as a whole: one chunk still requested or received in any of its
    // pieces keeps all of them.
    for (uint64_t i = start; i < RangeEnd(start); ++i) {
      const DownloadPiece* other = piece_states_[i].download;
      if (other != nullptr && other->chunks_to_request != other->chunk_count) return;
    }
    for (auto it = download_pieces_.begin(); it != download_pieces_.end();) {
      DownloadPiece* other = *it;
      if (other->range_start == start) {
        it = download_pieces_.erase(it);
        if (services_.disk_cache != nullptr) services_.disk_cache->ForceRemove(this, other->piece);
        DestroyDownloadPiece(other);
      } else {
        ++it;
      }
    }
    return;
  }
  if (piece.chunks_to_request == piece.chunk_count) {
    // The last requested chunk came back and none had arrived, so the piece is dropped; a later
    // pick can start it afresh with another chunk size. The piece must be in the list, and nothing
    // may touch it after this.
    download_pieces_.erase(std::find(download_pieces_.begin(), download_pieces_.end(), &piece));
    DestroyDownloadPiece(&piece);
    return;
  }
  if (!IsWanted(pieceIndex) && IsPickable(pieceIndex)) ASSERT_FAILED();
  // Nothing more of it asked of anyone (its sender gone or choking): its
  // cached buffer would keep its room under the disk queue's bound until
  // some peer sends the rest, and every other download waits at the bound.
  // Its received chunks are on their way to disk, and its hash reads it
  // back when no whole copy is cached. The connections are not asked for
  // more here: a closing one would ask again while giving its requests back.
  if (piece.chunks_to_receive == piece.chunks_to_request && services_.disk_cache != nullptr) {
    services_.disk_cache->Remove(this, pieceIndex);
    // The hold is dropped only once the cache no longer finds the piece, so an entry that outlives
    // Remove stays counted.
    if (services_.disk_cache->Find(this, pieceIndex) == nullptr) {
      DropCachedPieceHold(pieceIndex, false);
    }
  }
}

// Called as a piece starts, so that other pieces with the same expected hash are not requested as
// well. It does nothing in range mode, without metadata or when prefer_net_ is set.
void TorrentFile::SkipDuplicatesOf(uint64_t piece) {
  if (IsRangeMode() || !HasMeta() || prefer_net_) return;
  const ByteVector& hash = piece_hashes_[piece].expected_hash;
  if (hash.empty()) return;
  for (uint64_t other : piece_hashes_.FindByHash(hash)) {
    if (other == piece || IsDuplicate(other)) continue;
    LogTf("Will not request piece %z, same as %z", other, piece);
    piece_states_[other].flags |= 2;
  }
}
