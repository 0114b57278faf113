// The rescan of the files on disk: the download file window by window, each
// window making the piece at its place present when the hashes agree; and
// the previous version of the file in place, where a piece of the new
// version may lie at any byte offset. There the rolling checksum of every
// piece is slid over the bytes between two windows on a worker thread, and
// only offsets whose checksum matches a wanted piece get a strong hash. A
// piece found is copied into the download file, so only the rest travels.

#include <cstring>
#include <map>
#include <memory>
#include <utility>

#include "core/CoreClock.h"
#include "core/HashProvider.h"
#include "crypto/BaseHash.h"
#include "fs/DiskBuffer.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"
#include "util/RollingChecksum.h"

// Shared by a rolling search on its worker and its completion on the core
// thread; the completion reads it only after the search returned.
struct TorrentFile::SharedState {
  uint64_t false_positives = 0;
  std::map<uint64_t, std::shared_ptr<DiskBuffer>> found;
};

TorrentFile::Rescan TorrentFile::FreshRescan() const {
  Rescan fresh;
  fresh.rescan_use_rolling_checksum = settings_.torrent_rolling_checksum;
  fresh.rescan_max_jobs =
      fresh.rescan_use_rolling_checksum ? 1 : std::max(1, settings_.torrent_check_job_limit);
  return fresh;
}

void TorrentFile::BeginRecheckRescan() {
  rescan_ = FreshRescan();
  rescan_.rescan_done = [this](int32_t state) { OnRescanEnded(state); };
  const bool entryHasPieces = target_entry_ != nullptr && target_entry_->IsFileLike() &&
                              target_entry_->GetSize() != 0 && target_entry_->GetHavePieces() != 0;
  rescan_.rescan_file =
      recheck_result_.suffix_exists && !entryHasPieces ? kSuffixFile : kOriginalFile;
  // What the rescan does not find again is fetched; the entry keeps its
  // record until the rescan ends.
  MarkAllAbsent();
  StartFullRescan();
}

void TorrentFile::OnRescanEnded(int32_t state) {
  if (state == DOWNLOAD && rescan_.rescan_file == kSuffixFile && recheck_result_.file_exists) {
    // The download file gave what it had; the previous version in place may
    // hold the rest. Pieces found so far stay present.
    rescan_ = FreshRescan();
    rescan_.rescan_done = [this](int32_t next) { OnRescanEnded(next); };
    rescan_.rescan_file = kOriginalFile;
    StartFullRescan();
    return;
  }
  if (state != 0) {
    PublishHave();
    SwitchState(state);
  }
  rescan_ = FreshRescan();
}

void TorrentFile::EndRescan(int32_t state) {
  // Taken out first: the callback may start the next rescan.
  std::function<void(int32_t)> done = std::move(rescan_.rescan_done);
  rescan_.rescan_done = nullptr;
  if (done) done(state);
}

void TorrentFile::StartFullRescan() {
  if (rescan_.rescan_file == kOriginalFile) {
    if (!recheck_result_.file_exists) {
      // Nothing in place to look at: the pieces come from peers.
      LogTf("no original file to rescan");
      EndRescan(DOWNLOAD);
      return;
    }
    rescan_.rescan_end = PVInfo::kUnknownSize;
    if (target_entry_ != nullptr && target_entry_->HasExtraPart19()) {
      rescan_.rescan_end = target_entry_->GetPVInfo().size;
    }
    LogTf("performing full rescan for file \"%s\" (original), size: %Lu",
          file_storage_->GetPath(kOriginalFile).c_str(), rescan_.rescan_end);
  } else {
    rescan_.rescan_end = std::min(file_storage_->GetFileSize(), recheck_result_.suffix_size);
    LogTf("performing full rescan for file \"%s\" (suffix), size: %Lu",
          file_storage_->GetPath(kSuffixFile).c_str(), rescan_.rescan_end);
  }
  CheckNextPiece();
}

void TorrentFile::CheckNextPiece() {
  // A finished download is verified whatever the rescan of a new one
  // prefers: skipping would fail every verification.
  if (prefer_net_ && !rescan_.rescan_verify) {
    LogTf("skipp full rescan due to prefer_net_over_disk_operations");
    EndRescan(DOWNLOAD);
    return;
  }
  if (writes_in_place_ && !rescan_.rescan_verify) {
    LogTf("skipp full rescan, not supported with inplace downloads");
    EndRescan(DOWNLOAD);
    return;
  }
  if (error_ != nullptr) {
    if (rescan_.rescan_jobs_in_flight == 0) EndRescan(0);
    return;
  }
  if (have_count_ == piece_count_ && (HasMeta() || !hash_required_)) {
    if (rescan_.rescan_jobs_in_flight == 0) EndRescan(POST_DOWNLOAD_WORK);
    return;
  }
  while (rescan_.rescan_next_offset < rescan_.rescan_end) {
    if (rescan_.rescan_jobs_in_flight >= rescan_.rescan_max_jobs) return;
    const uint64_t offset = rescan_.rescan_next_offset;
    const uint64_t end =
        rescan_.rescan_end - offset > piece_size_ ? offset + piece_size_ : rescan_.rescan_end;
    rescan_.rescan_next_offset = end;
    ++rescan_.rescan_jobs_in_flight;
    QueueHashJob(offset, end - offset, nullptr, rescan_.rescan_file,
                 [this, offset](ByteVector hash, const ErrorInfo& error,
                                const std::shared_ptr<DiskBuffer>& buffer) {
                   --rescan_.rescan_jobs_in_flight;
                   OnDoneChecking(offset, hash, error, buffer);
                 });
  }
  if (rescan_.rescan_jobs_in_flight == 0) {
    CheckRangeConsistency();
    EndRescan(DOWNLOAD);
  }
}

void TorrentFile::FoundPiece(uint64_t piece, uint64_t offset,
                             const std::shared_ptr<DiskBuffer>& data) {
  LogTf("checknextpiece: found piece %z at %Lu", piece, offset);
  SetBit(wanted_bits_, piece, false);
  SetBit(pickable_bits_, piece, false);
  ++rescan_.rescan_jobs_in_flight;
  if (!QueueDiskJob(std::make_unique<WritePieceJob>(this, piece * piece_size_, data,
                                                    [this, piece](const ErrorInfo& error) {
                                                      OnFoundPieceWritten(piece, error);
                                                    }),
                    false)) {
    --rescan_.rescan_jobs_in_flight;
    SetBit(wanted_bits_, piece, true);
    SetBit(pickable_bits_, piece, true);
  }
}

void TorrentFile::OnDoneChecking(uint64_t offset, const ByteVector& hash, const ErrorInfo& error,
                                 const std::shared_ptr<DiskBuffer>& buffer) {
  last_activity_ = CachedMonotonicSeconds();
  if (error.IsError()) {
    LogTf("checknextpiece: read file error %O at %Lu, aborting rescan", &error, offset);
    rescan_.rescan_next_offset = UINT64_MAX;
    CheckNextPiece();
    return;
  }
  if (rescan_.rescan_file != kOriginalFile) {
    const uint64_t piece = offset / piece_size_;
    if (piece < piece_count_ && IsWanted(piece) && !piece_hashes_[piece].expected_hash.empty() &&
        piece_hashes_[piece].expected_hash == hash) {
      LogTf("checknextpiece: valid piece %z", piece);
      SetPieceHave(piece);
    }
    CheckNextPiece();
    return;
  }
  const bool rolling = rescan_.rescan_use_rolling_checksum && piece_count_ != 0 &&
                       piece_hashes_[0].rolling_checksum != 0;
  if (!rolling) {
    // A copy: the look-up's list is the index's own.
    const std::vector<uint64_t> pieces = piece_hashes_.FindByHash(hash);
    for (uint64_t piece : pieces) {
      if (IsWanted(piece)) FoundPiece(piece, offset, buffer);
    }
    CheckNextPiece();
    return;
  }
  // One window at a time: the search below reads the bits the core thread
  // would otherwise change.
  ASSERT_OR_REPORT(rescan_.rescan_jobs_in_flight == 0);
  const RollingChecksum aligned(buffer->Data(), buffer->Size());
  const std::vector<uint64_t> candidates =
      piece_hashes_.FindByRollingChecksum(aligned.Digest().Value());
  for (uint64_t piece : candidates) {
    if (IsWanted(piece) && piece_hashes_[piece].expected_hash == hash) {
      FoundPiece(piece, offset, buffer);
    }
  }
  if (rescan_.rescan_previous_window != nullptr && rescan_.rescan_jobs_in_flight == 0 &&
      rescan_.rescan_false_positives < piece_count_) {
    StartRollingSearch(rescan_.rescan_previous_window, buffer, offset);
  }
  rescan_.rescan_previous_window = buffer;
  CheckNextPiece();
}

void TorrentFile::StartRollingSearch(const std::shared_ptr<DiskBuffer>& previous,
                                     const std::shared_ptr<DiskBuffer>& window, uint64_t offset) {
  if (services_.workers == nullptr || services_.hash_provider == nullptr ||
      previous->Size() != piece_size_) {
    return;
  }
  auto state = std::make_shared<SharedState>();
  state->false_positives = rescan_.rescan_false_positives;
  const uint64_t limit = piece_count_;
  const uint64_t p = piece_size_;
  const auto search = [this, state, previous, window, offset, limit, p] {
    const uint8_t* a = previous->Data();
    const uint8_t* b = window->Data();
    const uint64_t length = window->Size();
    RollingChecksum sum(a, p);
    std::unique_ptr<BaseHash> hasher = services_.hash_provider->CreatePieceHash();
    ByteVector strong;
    strong.resize(hasher->GetDigestSize());
    for (uint64_t k = 0; k < length; ++k) {
      if (state->false_positives >= limit) return;
      sum.Rotate(a[k], b[k]);
      const std::vector<uint64_t>& candidates =
          piece_hashes_.FindByRollingChecksum(sum.Digest().Value());
      if (candidates.empty()) continue;
      // The window now covers A[k + 1, p) and B[0, k].
      const uint64_t at = offset - p + k + 1;
      bool hashed = false;
      std::shared_ptr<DiskBuffer> copy;
      for (uint64_t piece : candidates) {
        if (state->found.count(piece) != 0 || !IsWanted(piece) || PieceSize(piece) != p) {
          continue;
        }
        if (!hashed) {
          hasher->Reset();
          hasher->Update(a + k + 1, p - k - 1);
          hasher->Update(b, k + 1);
          hasher->Final(strong.data(), strong.size());
          hashed = true;
        }
        if (strong == piece_hashes_[piece].expected_hash) {
          LogTf("checknextpiece: found piece %z at %Lu", piece, at);
          if (copy == nullptr) {
            copy = std::make_shared<DiskBuffer>(p);
            memcpy(copy->Data(), a + k + 1, p - k - 1);
            memcpy(copy->Data() + (p - k - 1), b, k + 1);
          }
          state->found.emplace(piece, copy);
          continue;
        }
        LogTf("checknextpiece: found rollsum fp for piece %z at %Lu", piece, at);
        if (++state->false_positives >= limit) {
          LogTf("checknextpiece: reached maximum fp rate for rolling hash");
          return;
        }
      }
    }
  };
  const auto finish = [this, state] {
    --rescan_.rescan_jobs_in_flight;
    if (IsDeleted()) return;
    for (const auto& [piece, data] : state->found) {
      if (IsWanted(piece)) FoundPiece(piece, piece * piece_size_, data);
    }
    rescan_.rescan_false_positives = state->false_positives;
    CheckNextPiece();
  };
  ++rescan_.rescan_jobs_in_flight;
  // The job's storage reference keeps the handles open while it runs.
  auto job = std::make_unique<TorrentJob::AnonJob>(this, search, finish);
  job->SetCompletionQueueId(static_cast<int32_t>(services_.completion_queue));
  services_.workers->AddJob(std::move(job));
}

void TorrentFile::OnFoundPieceWritten(uint64_t piece, const ErrorInfo& error) {
  --rescan_.rescan_jobs_in_flight;
  last_activity_ = CachedMonotonicSeconds();
  if (error.IsError()) {
    ReportFileError(ERROR_WRITE_TO_DISK, error);
    return;
  }
  ReportCheckedPiece(piece);
  SetPieceHave(piece);
  CheckNextPiece();
}

void TorrentFile::ReportCheckedPiece(uint64_t piece) {
  copied_bytes_ += PieceSize(piece);
}

void TorrentFile::StartVerificationRescan() {
  // A torrent removed meanwhile finishes nothing.
  if (IsDeleted()) return;
  if (flush_error_.has_value()) {
    if (error_ == nullptr) ReportFileError(ERROR_FIX_SUFFIX_FILE, *flush_error_);
    flush_error_.reset();
  }
  if (error_ != nullptr) return;
  rescan_ = FreshRescan();
  rescan_.rescan_file = kSuffixFile;
  rescan_.rescan_verify = true;
  recheck_result_.suffix_size = file_storage_->GetFileSize();
  MarkAllAbsent();
  rescan_.rescan_done = [this](int32_t) { OnDownloadedFileVerified(); };
  StartFullRescan();
}
