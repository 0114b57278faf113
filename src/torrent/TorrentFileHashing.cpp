// Piece hashing and verification: written pieces are hashed, good ones made
// present and announced, bad ones blamed on their contributors and fetched
// again; a peer's bad-piece report makes the torrent check its own copy.

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/DiskBuffer.h"
#include "fs/DiskCacheEntry.h"
#include "fs/DiskIOCache.h"
#include "fs/TorrentHasher.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"
#include "util/StringSerializable.h"
#include "util/TimeBase.h"

namespace {

// A digest as the log shows it.
class HashingHexText : public StringSerializable {
 public:
  explicit HashingHexText(const ByteVector& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    for (uint8_t byte : bytes) {
      text_ += kDigits[byte >> 4];
      text_ += kDigits[byte & 15];
    }
  }
  std::string ToString() const override { return text_; }

 private:
  std::string text_;
};

// The peer tag of log lines: the last two bytes of the PeerID.
uint32_t HashingPeerTag(const ByteVector& peerId) {
  return peerId.size() >= 20 ? (uint32_t{peerId[18]} << 8) | peerId[19] : 0u;
}

}  // namespace

void TorrentFile::OnPieceFailedHash(uint64_t piece, uint64_t pieceSize, const ByteVector& hash,
                                    const ByteVector& expected) {
  const std::vector<ByteVector> contributors = piece_contributors_[piece];
  const ByteVector first = contributors.empty() ? ByteVector() : contributors.front();
  if (const uint64_t count = blame_.Of(first).hash_failure_log.Count()) {
    const HashingHexText computed(hash);
    const HashingHexText wanted(expected);
    LogMessage(
        LogCategory::kFiles,
        "TF[%R] [%p][%s]: *** PIECE %z FAILED HASH CHECK, %O != %O (%Lu since the last line)",
        &log_tag_, this, name_.c_str(), piece, &computed, &wanted, count);
  }
  ++hash_failures_;
  discarded_bytes_ += pieceSize;
  // The bad copy is neither hashed again nor served from the cache.
  if (services_.disk_cache != nullptr) services_.disk_cache->ForceRemove(this, piece);
  const int64_t now = CachedMonotonicSeconds();
  FailedPiece& failed = failed_pieces_[piece];
  failed.filler.clear();
  // Only a piece of one sender names its culprit; a piece of several is
  // filled again by one, so that a second failure names it.
  if (contributors.size() == 1) {
    failed.avoided = first;
    failed.avoid_until = now + kFailedPieceRetrySeconds;
    if (blame_.OnBadPiece(first, now)) {
      const PeerBlame::Record& record = blame_.Of(first);
      LogTf("peer [%04X] sent %u bad pieces, %u in a row: nothing more is asked of it for %d s",
            HashingPeerTag(first), record.bad, record.bad_in_a_row,
            static_cast<int32_t>(PeerBlame::kCutOffSeconds));
    }
  }
  for (const ByteVector& id : contributors) {
    ForEachEstablished([&](TorrentPeer& peer) {
      if (peer.GetPeerId() != id) return;
      if (const uint64_t count = blame_.Of(id).bad_piece_log.Count()) {
        LogTf("sending bad piece %z to peer [%04X] (%Lu since the last line)", piece,
              HashingPeerTag(id), count);
      }
      peer.SendBadPiece(piece);
    });
  }
}

bool TorrentFile::IsPeerCutOff(const ByteVector& peerId) const {
  return blame_.IsCutOff(peerId, CachedMonotonicSeconds());
}

bool TorrentFile::CanFill(const ByteVector& peerId) {
  if (IsPeerCutOff(peerId)) return false;
  bool found = false;
  ForEachEstablished([&](TorrentPeer& peer) { found = found || peer.GetPeerId() == peerId; });
  return found;
}

bool TorrentFile::MayRequestOf(const std::shared_ptr<TorrentPeer>& connection,
                               const DownloadPiece& piece) {
  const auto it = failed_pieces_.find(piece.piece);
  if (it == failed_pieces_.end() || connection == nullptr) return true;
  FailedPiece& failed = it->second;
  const ByteVector& id = connection->GetPeerId();
  if (id == failed.avoided && CachedMonotonicSeconds() < failed.avoid_until) return false;
  if (failed.filler == id) return true;
  // Nothing of the piece is out, or its filler is gone: this one takes it.
  if (failed.filler.empty() || piece.chunks_to_request == piece.chunk_count ||
      !CanFill(failed.filler)) {
    failed.filler = id;
    return true;
  }
  return false;
}

void TorrentFile::QueueHashJob(uint64_t offset, uint64_t size, std::shared_ptr<DiskBuffer> data,
                               FileStorageFileType file, HashDone done) {
  const auto hashNow = [this, offset, size](std::shared_ptr<DiskBuffer> bytes, HashDone finish) {
    if (services_.workers == nullptr || services_.hash_provider == nullptr) return;
    services_.workers->AddJob(
        std::make_unique<HashJob>(this, services_.hash_provider->CreatePieceHash(), offset, size,
                                  std::move(bytes), std::move(finish)));
  };
  if (data != nullptr) {
    hashNow(std::move(data), std::move(done));
    return;
  }
  if (services_.disk_cache != nullptr && services_.disk_cache->GetLimit() > 0) {
    LogTf("cache miss (hash) for piece at offset %Lu", offset);
  }
  auto buffer = std::make_shared<DiskBuffer>(size);
  QueueDiskJob(
      std::make_unique<ReadJob>(
          this,
          [this, hashNow, done](const ErrorInfo& error, const std::shared_ptr<DiskBuffer>& read) {
            if (IsDeleted()) return;
            if (error.IsError()) {
              done(ByteVector(), error, read);
              return;
            }
            hashNow(read, done);
          },
          offset, std::move(buffer), file),
      false);
}

void TorrentFile::OnDoneHashing(uint64_t piece, uint64_t pieceSize, const ByteVector& hash,
                                const ErrorInfo& error) {
  if (error_ != nullptr) return;
  DownloadPiece* record = piece < piece_count_ ? piece_states_[piece].download : nullptr;
  if (record == nullptr) {
    LogTf("piece download aborted while hashing piece %z", piece);
    return;
  }
  if (record->chunks_to_request > 0) {
    if (IsRangeMode()) return;
    ASSERT_FAILED();
  }
  ASSERT_OR_REPORT(record->chunks_to_write == 0 && !IsWanted(piece) && !IsPickable(piece));
  if (error.IsError() || hash.empty()) {
    ReportFileError(ERROR_BAD_PIECE_HASH, error.IsError() ? error : ErrorInfo(SE_NO_ERROR));
    return;
  }
  PieceHashIndex::PieceInfo& info = piece_hashes_[piece];
  bool good = true;
  if (info.expected_hash.empty()) {
    info.computed_hash = hash;
  } else {
    good = info.expected_hash == hash;
  }
  if (!good) {
    OnPieceFailedHash(piece, pieceSize, hash, info.expected_hash);
    ResetFailedPiece(*record);
    return;
  }
  if (const auto it = piece_contributors_.find(piece); it != piece_contributors_.end()) {
    for (const ByteVector& id : it->second) blame_.OnGoodPiece(id);
  }
  failed_pieces_.erase(piece);
  piece_contributors_.erase(piece);
  uint64_t earliest = UINT64_MAX;
  uint64_t latest = 0;
  std::string chunks;
  for (const DownloadPiece::Chunk& chunk : record->chunks) {
    earliest = std::min(earliest, chunk.first_request_time);
    latest = std::max(latest, chunk.receive_time);
    char text[32];
    snprintf(text, sizeof text, " %02X:%d", chunk.peer_tag,
             static_cast<int32_t>((chunk.receive_time - chunk.first_request_time) / 1000));
    chunks += text;
  }
  const uint64_t now = GetMonotonicMicroseconds();
  LogTf("piece %z complete (downloaded) dl:%d t:%d c:%d%s", piece,
        static_cast<int32_t>((latest - earliest) / 1000),
        static_cast<int32_t>((now - earliest) / 1000),
        static_cast<int32_t>(record->chunk_size >> 10), chunks.c_str());
  const uint64_t rangeStart = record->range_start;
  RemoveDownloadPiece(piece);
  MarkPieceHave(piece, true);
  if (IsRangeMode()) {
    if (RangeHasAll(have_bits_.data(), rangeStart)) {
      ReleaseCachedPiece(rangeStart);
      for (uint64_t i = rangeStart; i < RangeEnd(rangeStart); ++i) DropVerifiedPiece(i);
    }
    if (range_span_ < 2) CheckDuplicatePieces(piece);
  } else {
    CheckDuplicatePieces(piece);
    DropVerifiedPiece(piece);
  }
}

void TorrentFile::DropVerifiedPiece(uint64_t piece) {
  // Written and verified, the piece is on disk (and in the system's page
  // cache): the cache keeps only pieces on their way there, so that what a
  // download holds is its pieces in flight and its disk queue, not every
  // piece of the file up to the whole cache. Peers asking for it are served
  // from disk.
  if (services_.disk_cache != nullptr) services_.disk_cache->Remove(this, piece);
}

void TorrentFile::MarkPieceHave(uint64_t piece, bool completes) {
  if (HasPiece(piece)) {
    LogTf("already have piece %z", piece);
    return;
  }
  last_activity_ = CachedMonotonicSeconds();
  SetBit(have_bits_, piece, true);
  SetBit(wanted_bits_, piece, false);
  SetBit(pickable_bits_, piece, false);
  piece_states_[piece].flags &= static_cast<uint8_t>(~1u);
  ++have_count_;
  if (PublishesHave()) PublishHave();
  ForEachEstablished([piece](TorrentPeer& peer) { peer.AnnounceHave(piece); });
  CheckConnectionsNeeded();
  UpdatePercentCompleted();
  if (!completes || have_count_ != piece_count_) return;
  if (HasMeta() || !hash_required_) {
    SetupPostDownloadWork(false);
  } else if (expected_hash_.empty()) {
    LogTf(
        "Have all pieces, waiting for file entry with non-empty file hash to request and "
        "verify metadata");
  } else {
    VerifyFileHashFromPieces();
  }
}

void TorrentFile::CheckConnectionsNeeded() {
  ForEachEstablished([](TorrentPeer& peer) { peer.CheckDone(); });
}

ByteVector TorrentFile::KnownPieceHash(uint64_t piece) const {
  const PieceHashIndex::PieceInfo& info = piece_hashes_[piece];
  if (!info.expected_hash.empty()) return info.expected_hash;
  // A download without metadata keeps the hash of each piece it verified;
  // a complete file being indexed has it in its hasher once read.
  if (!info.computed_hash.empty()) return info.computed_hash;
  if (info.index_state != PieceHashIndex::kHashKnown || hasher_ == nullptr) return ByteVector();
  const uint64_t digest = hasher_->GetDigestSize();
  const ByteVector& digests = hasher_->GetPieceDigests();
  if (digest == 0 || (piece + 1) * digest > digests.size()) return ByteVector();
  const uint8_t* at = digests.data() + piece * digest;
  // The hasher keeps zeros for a piece it has not hashed.
  if (std::all_of(at, at + digest, [](uint8_t byte) { return byte == 0; })) return ByteVector();
  return ByteVector(at, digest);
}

void TorrentFile::OnBadPieceFromPeer(const std::shared_ptr<TorrentPeer>& connection,
                                     uint64_t piece) {
  // A piece the file does not have names nothing to check.
  if (piece >= piece_count_) return;
  const ByteVector reporter = connection != nullptr ? connection->GetPeerId() : ByteVector();
  // A peer whose reports keep proving false costs no more reads.
  if (blame_.IgnoresReports(reporter, CachedMonotonicSeconds())) return;
  // One check per piece at a time: a peer repeating the report cannot queue
  // reads without end.
  if (rehash_states_[piece] != kRehashNone) return;
  // Without a hash to compare with, a re-hash proves nothing either way.
  if (KnownPieceHash(piece).empty()) {
    if (const uint64_t count = blame_.Of(reporter).unknown_report_log.Count()) {
      LogTf(
          "bad piece %z reported, its hash is not known here: not checked (%Lu since the last "
          "line)",
          piece, count);
    }
    return;
  }
  rehash_reporters_[piece] = reporter;
  // Reports of many pieces are checked a few at a time, each read with a
  // buffer of a piece, so that they never read the whole file at once.
  if (rehashes_in_flight_ >= kMaxRehashesInFlight) {
    rehash_states_[piece] = kRehashWaiting;
    rehash_waiting_.push_back(piece);
    return;
  }
  StartRehash(piece);
}

void TorrentFile::StartRehash(uint64_t piece) {
  rehash_states_[piece] = kRehashInFlight;
  ++rehashes_in_flight_;
  ++rehash_count_;
  QueueHashJob(
      piece * piece_size_, PieceSize(piece), nullptr, state_ == SEED ? kOriginalFile : kSuffixFile,
      [this, piece](ByteVector hash, const ErrorInfo& error, const std::shared_ptr<DiskBuffer>&) {
        rehash_states_[piece] = kRehashNone;
        --rehashes_in_flight_;
        ByteVector reporter;
        if (const auto it = rehash_reporters_.find(piece); it != rehash_reporters_.end()) {
          reporter = std::move(it->second);
          rehash_reporters_.erase(it);
        }
        OnRehashed(piece, hash, error, reporter);
        StartWaitingRehashes();
      });
}

void TorrentFile::StartWaitingRehashes() {
  while (!rehash_waiting_.empty() && rehashes_in_flight_ < kMaxRehashesInFlight) {
    const uint64_t piece = rehash_waiting_.front();
    rehash_waiting_.pop_front();
    rehash_states_[piece] = kRehashNone;
    const auto it = rehash_reporters_.find(piece);
    const bool ignored = it != rehash_reporters_.end() &&
                         blame_.IgnoresReports(it->second, CachedMonotonicSeconds());
    // A failed or removed torrent checks nothing more, nor does the report
    // of a peer whose reports are ignored meanwhile.
    if (error_ == nullptr && !IsDeleted() && !ignored) {
      StartRehash(piece);
    } else if (it != rehash_reporters_.end()) {
      rehash_reporters_.erase(it);
    }
  }
}

void TorrentFile::OnRehashed(uint64_t piece, const ByteVector& hash, const ErrorInfo& error,
                             const ByteVector& reporter) {
  if (error.IsError()) {
    LogTf("Verify bad piece hash");
    ReportFileError(ERROR_BAD_PIECE_HASH, error);
    return;
  }
  if (IsDeleted()) return;
  const ByteVector known = KnownPieceHash(piece);
  if (known.empty()) {
    LogTf("bad piece %z reported, its hash is not known here: not checked", piece);
    return;
  }
  if (hash == known) {
    if (const uint64_t count = blame_.Of(reporter).report_log.Count()) {
      LogTf("bad piece %z reported, our copy is sound (%Lu since the last line)", piece, count);
    }
    if (blame_.OnFalseReport(reporter, CachedMonotonicSeconds())) {
      LogTf(
          "peer [%04X] reported %u sound pieces as bad: its reports for this file are ignored "
          "for %d s",
          HashingPeerTag(reporter), blame_.Of(reporter).false_reports,
          static_cast<int32_t>(PeerBlame::kCutOffSeconds));
    }
    return;
  }
  if (state_ == SEED) {
    // The file no longer holds the version its entry describes (a file of
    // the same size renamed over it within one second passes the scan's
    // size and time check): the path is hashed again, so that a new version
    // replaces the stale one instead of every peer failing on its pieces.
    LogTf("bad piece %z reported, our copy differs from its hash: the file is indexed again",
          piece);
    IndexChangedFileAgain();
    ReportFileError(ERROR_BAD_PIECE_HASH, ENOENT);
    return;
  }
  if (HasPiece(piece)) {
    ReportFileError(ERROR_BAD_PIECE_HASH, ENOENT);
    published_have_count_ = 0;
    if (have_listener_) have_listener_(0, {});
    return;
  }
  LogTf("badPiece request for missing piece %u", static_cast<uint32_t>(piece));
}

void TorrentFile::OnDownloadedFileVerified() {
  if (error_ != nullptr || IsDeleted()) return;
  if (have_count_ == piece_count_ && (HasMeta() || !hash_required_)) {
    LogTf("successfully verified downloaded file");
    SetupPostDownloadWork(true);
    return;
  }
  LogTf("file verification failed, have %z of %z pieces", GetHaveCount(), piece_count_);
  ReportFileError(ERROR_BAD_FILE_HASH, ENOENT);
  published_have_count_ = have_count_;
  if (have_listener_) have_listener_(have_count_, have_bits_);
}
