#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/FileAvailabilityRecord.h"
#include "core/FilesAvailability.h"

// A peer's availability as a dense vector of records indexed by the entry's
// index number, filled from whole-tree availability records. An entry past
// the end has no record: nothing to download from the peer, its local have
// lacking there, not seedable, not complete. Core thread only.
class FullFilesAvailability final : public FilesAvailability {
 public:
  explicit FullFilesAvailability(std::shared_ptr<ShareContext> share)
      : FilesAvailability(std::move(share)) {}

  uint32_t CountDownloadablePieces(const SyncFileEntry& entry, bool requireSeedable,
                                   bool strict) override;
  uint32_t CountPiecesPeerLacks(const SyncFileEntry& entry) override;
  void SetHavePieces(const SyncFileEntry& entry, uint32_t have, const uint8_t* bitfield,
                     uint32_t piecesDigest) override;
  void SetSeedable(const SyncFileEntry& entry, bool seedable) override;
  bool IsSeedable(const SyncFileEntry& entry) override;
  bool HasAllPieces(const SyncFileEntry& entry, bool strict) override;
  bool IsNotFullyAvailable(const SyncFileEntry& entry) override;
  void SetNotAvailable(const SyncFileEntry& entry, bool force) override;
  void Reset(const SyncFileEntry& entry) override;

  // Grows the vector to the entry's index + 128 when the index is past it.
  FileAvailabilityRecord& GetOrCreateRecord(const SyncFileEntry& entry);
  size_t GetRecordCount() const { return records_.size(); }

 private:
  FileAvailabilityRecord* Find(const SyncFileEntry& entry);

  std::vector<FileAvailabilityRecord> records_;
};
