#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/FileAvailabilityRecord.h"
#include "core/FilesAvailability.h"

class AvailabilityInfo;
class SyncFileEntryTree;
struct AvailabilityMarks;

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

  // Reads a peer's whole-tree record (made against the same tree hash), one
  // item per entry of tree, root first and depth first: a file with size
  // that exists here takes the item's have (not available: 0xFFFFFFFF),
  // other entries get no record. withSeedable also stores every item's
  // seedable (the state synchronisation; a reference peer's records stay
  // seedable). The entry whose item was invalid, where reading stopped
  // (records read before it stay); null when the record covered the tree.
  // With marks, every item without the has-all mark also applies its marks
  // (AvailabilityItem::ApplyMarks).
  const SyncFileEntry* ReadTreeRecord(AvailabilityInfo& record, SyncFileEntryTree& tree,
                                      bool withSeedable, AvailabilityMarks* marks = nullptr);

  // Grows the vector to the entry's index + 128 when the index is past it.
  FileAvailabilityRecord& GetOrCreateRecord(const SyncFileEntry& entry);
  size_t GetRecordCount() const { return records_.size(); }

 private:
  FileAvailabilityRecord* Find(const SyncFileEntry& entry);
  // False when the item is invalid.
  bool ReadItemInto(AvailabilityInfo& record, SyncFileEntry& entry, bool withSeedable,
                    AvailabilityMarks* marks);

  std::vector<FileAvailabilityRecord> records_;
};
