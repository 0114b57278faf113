// Pieces obtained without the network: a verified piece copied on disk into
// the pieces of the file with the same hash, and a local copy of the whole
// file found through the agent's index of files by hash.

#include <memory>
#include <utility>
#include <vector>

#include "core/FileEntryError.h"
#include "fs/DiskBuffer.h"
#include "logging/Log.h"
#include "torrent/TorrentFile.h"
#include "torrent/TorrentJob.h"

void TorrentFile::CheckDuplicatePieces(uint64_t piece) {
  if (prefer_net_) return;
  const ByteVector& hash = piece_hashes_[piece].expected_hash;
  // Pieces whose hash is not known share no bytes that are known.
  if (hash.empty()) return;
  std::vector<uint64_t> duplicates;
  for (const uint64_t other : piece_hashes_.FindByHash(hash)) {
    // A piece under download keeps downloading; a present one is left alone.
    if (other == piece || !IsPickable(other)) continue;
    SetBit(pickable_bits_, other, false);
    SetBit(wanted_bits_, other, false);
    duplicates.push_back(other);
    LogTf("found duplicate piece %z", other);
  }
  if (duplicates.empty()) return;
  auto buffer = std::make_shared<DiskBuffer>(PieceSize(piece));
  auto read = std::make_unique<ReadJob>(
      this,
      [this, duplicates = std::move(duplicates)](const ErrorInfo& error,
                                                 const std::shared_ptr<DiskBuffer>& data) {
        if (IsDeleted()) return;
        if (error.IsError()) {
          if (error.IsPreconditionFailed()) {
            ReportFileError(ERROR_FILE_CHANGED, error);
          } else if (error_ == nullptr) {
            SetError(std::make_shared<FileEntryError>(ERROR_NO_ERROR, error));
          }
          LogTf("CheckDuplicatePieces - read piece failed: %O", &error);
          return;
        }
        // Every write shares the one buffer read.
        for (const uint64_t copy : duplicates) {
          QueueDiskJob(std::make_unique<WritePieceJob>(this, copy * piece_size_, data,
                                                       [this, copy](const ErrorInfo& written) {
                                                         OnDuplicatePieceWritten(copy, written);
                                                       }),
                       false);
        }
      },
      piece * piece_size_, std::move(buffer), kSuffixFile);
  QueueDiskJob(std::move(read), false);
}

void TorrentFile::OnDuplicatePieceWritten(uint64_t piece, const ErrorInfo& error) {
  if (IsDeleted()) return;
  if (error.IsError()) {
    LogTf("CheckDuplicatePieces - write piece failed");
    ReportFileError(ERROR_WRITE_TO_DISK, error);
    return;
  }
  LogTf("piece %z complete (dup)", piece);
  ReportCheckedPiece(piece);
  MarkPieceHave(piece, true);
}

void TorrentFile::CheckGlobalCache() {
  if (!settings_.file_deduplication || !services_.lookup_local_copy) {
    FinishLocalCopyLookup();
    return;
  }
  // Held until the look-up's callback answers false: the torrent outlives
  // every piece the look-up delivers.
  AddIoRef();
  services_.lookup_local_copy(expected_hash_, PieceSize(0),
                              [this](uint64_t offset, std::shared_ptr<DiskBuffer> data,
                                     const ByteVector& hash, const ErrorInfo& error) {
                                return OnLocalCopyPiece(offset, std::move(data), hash, error);
                              });
}

bool TorrentFile::OnLocalCopyPiece(uint64_t offset, std::shared_ptr<DiskBuffer> data,
                                   const ByteVector& hash, const ErrorInfo& error) {
  const uint64_t piece = piece_size_ == 0 ? 0 : offset / piece_size_;
  if (IsDeleted() || error_ != nullptr) {
    ReleaseIoRef();
    return false;
  }
  const bool match = data != nullptr && piece < piece_count_ && !hash.empty() &&
                     hash == piece_hashes_[piece].expected_hash;
  if (data == nullptr && !error.IsError()) {
    ReleaseIoRef();
    LogTf("file was not found in storage, offset = %Lu", offset);
    FinishLocalCopyLookup();
    return false;
  }
  if (!match) {
    ReleaseIoRef();
    LogTf("notifying global storage about removed file, err = %O, hash valid = %d", &error,
          match ? 1 : 0);
    if (services_.drop_local_copy) services_.drop_local_copy(expected_hash_);
    LogTf("file was not found in storage, offset = %Lu", offset);
    FinishLocalCopyLookup();
    return false;
  }
  if (offset < piece_size_) LogTf("file was found in global storage");
  // Not picked while its copy is written.
  SetBit(pickable_bits_, piece, false);
  SetBit(wanted_bits_, piece, false);
  QueueDiskJob(std::make_unique<WritePieceJob>(this, offset, std::move(data),
                                               [this, piece](const ErrorInfo& written) {
                                                 OnLocalCopyPieceWritten(piece, written);
                                               }),
               false);
  if (piece + 1 >= piece_count_) {
    ReleaseIoRef();
    return false;
  }
  return true;
}

void TorrentFile::OnLocalCopyPieceWritten(uint64_t piece, const ErrorInfo& error) {
  if (IsDeleted()) return;
  if (error.IsError()) {
    LogTf("LookupFile - write piece failed");
    ReportFileError(ERROR_WRITE_TO_DISK, error);
    return;
  }
  LogTf("piece %z complete (gs)", piece);
  ReportCheckedPiece(piece);
  MarkPieceHave(piece, false);
  if (have_count_ == piece_count_ && (HasMeta() || !hash_required_)) {
    SwitchState(POST_DOWNLOAD_WORK);
  }
}

void TorrentFile::FinishLocalCopyLookup() {
  if (IsDeleted() || error_ != nullptr) return;
  // The rescan looks at an old version of the file on disk; the look-up is
  // entered only without a download file, so that is where one can be.
  if (recheck_result_.file_exists && !prefer_net_) {
    SwitchState(RECHECK);
    return;
  }
  SwitchState(DOWNLOAD);
}
