#include "core/FullFilesAvailability.h"

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"

namespace {

// Consecutive new entries do not resize the vector one by one.
constexpr size_t kFullAvailabilityGrowth = 128;

}  // namespace

FileAvailabilityRecord* FullFilesAvailability::Find(const SyncFileEntry& entry) {
  const uint64_t index = entry.GetInode();
  return index < records_.size() ? &records_[index] : nullptr;
}

FileAvailabilityRecord& FullFilesAvailability::GetOrCreateRecord(const SyncFileEntry& entry) {
  const uint64_t index = entry.GetInode();
  if (index >= records_.size()) records_.resize(index + kFullAvailabilityGrowth);
  return records_[index];
}

uint32_t FullFilesAvailability::CountDownloadablePieces(const SyncFileEntry& entry,
                                                        bool requireSeedable, bool) {
  const FileAvailabilityRecord* record = Find(entry);
  return record != nullptr ? record->CountDownloadable(entry, *share_, requireSeedable) : 0;
}

uint32_t FullFilesAvailability::CountPiecesPeerLacks(const SyncFileEntry& entry) {
  const FileAvailabilityRecord* record = Find(entry);
  if (record != nullptr) return record->CountPeerLacks(entry, *share_);
  return entry.IsNonEmptyFile() ? entry.GetHavePieces() : 0;
}

void FullFilesAvailability::SetHavePieces(const SyncFileEntry& entry, uint32_t have,
                                          const uint8_t* bitfield, uint32_t piecesDigest) {
  GetOrCreateRecord(entry).Set(entry, have, bitfield, piecesDigest);
}

void FullFilesAvailability::SetSeedable(const SyncFileEntry& entry, bool seedable) {
  GetOrCreateRecord(entry).SetSeedable(seedable);
}

bool FullFilesAvailability::IsSeedable(const SyncFileEntry& entry) {
  const FileAvailabilityRecord* record = Find(entry);
  return record != nullptr && record->IsSeedable();
}

bool FullFilesAvailability::HasAllPieces(const SyncFileEntry& entry, bool) {
  const FileAvailabilityRecord* record = Find(entry);
  return record != nullptr && record->HasAll(entry);
}

bool FullFilesAvailability::IsNotFullyAvailable(const SyncFileEntry& entry) {
  return !HasAllPieces(entry, true) || !IsSeedable(entry);
}

void FullFilesAvailability::SetNotAvailable(const SyncFileEntry& entry, bool) {
  GetOrCreateRecord(entry).SetNotAvailable();
}

void FullFilesAvailability::Reset(const SyncFileEntry& entry) {
  FileAvailabilityRecord* record = Find(entry);
  if (record != nullptr) record->Set(entry, 0, nullptr, 0);
}
