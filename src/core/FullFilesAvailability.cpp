/*
 * Turns a peer's whole-tree record into per-entry records and answers from them what the peer has,
 * lacks or can seed. Reading walks the local tree and the record in step, and stores each item
 * through the public setters, which grow the vector when needed. Queries use a lookup that never
 * grows it, so asking about an unknown entry adds no record.
 */
#include "core/FullFilesAvailability.h"

#include "core/AvailabilityInfo.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

// Consecutive new entries do not resize the vector one by one.
constexpr size_t kFullAvailabilityGrowth = 128;

}  // namespace

const SyncFileEntry* FullFilesAvailability::ReadTreeRecord(AvailabilityInfo& record,
                                                           SyncFileEntryTree& tree,
                                                           bool withSeedable, AvailabilityMarks* marks) {
  // Items are matched to entries by position alone, so one entry too many or too few would shift
  // the later items onto the wrong files.
  SyncFileEntry* root = &tree.GetRoot();
  if (!ReadItemInto(record, *root, withSeedable, marks)) return root;
  for (SyncFileEntry::d_iterator it(root); it.Current() != nullptr; it.Next()) {
    if (!ReadItemInto(record, *it.Current(), withSeedable, marks)) return it.Current();
  }
  return nullptr;
}

bool FullFilesAvailability::ReadItemInto(AvailabilityInfo& record, SyncFileEntry& entry,
                                         bool withSeedable, AvailabilityMarks* marks) {
  const AvailabilityItem item = record.ReadItem();
  if (!item.valid) return false;
  if (withSeedable) SetSeedable(entry, item.seedable);
  // A copy the peer has whole asks nothing more of this one.
  if (marks != nullptr && marks->controller != nullptr && !item.hasAll &&
      (item.ApplyMarks(&entry, *marks->controller, marks->skipLocked) &
       AvailabilityItem::kIgnored) != 0) {
    // Raised but never lowered here: if it started false, it tells after the walk whether at least
    // one item was ignored.
    marks->ignored = true;
  }
  // Only a file with pieces that exists here has counts to compare.
  if (!entry.IsNonEmptyFile() || !entry.IsCreated(false)) return true;
  if (item.notAvailable) {
    SetNotAvailable(entry, true);
  } else {
    // A has-all item takes its count from the local entry: with 12 pieces here, 12 is stored
    // whatever item.have says.
    const uint64_t have = item.hasAll ? entry.GetTotalPieces() : item.have;
    SetHavePieces(entry, static_cast<uint32_t>(have), nullptr,
                  static_cast<uint32_t>(item.piecesDigest));
  }
  return true;
}

FileAvailabilityRecord* FullFilesAvailability::Find(const SyncFileEntry& entry) {
  const uint64_t index = entry.GetInode();
  return index < records_.size() ? &records_[index] : nullptr;
}

FileAvailabilityRecord& FullFilesAvailability::GetOrCreateRecord(const SyncFileEntry& entry) {
  const uint64_t index = entry.GetInode();
  // Index 300 on an empty vector makes 428 records, so 301 to 427 need no further growth. Growing
  // may move the records, so a reference returned earlier must not be kept across it.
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
  // With no record the peer is taken to hold nothing, so each piece held here counts as lacking.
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
  // Records are dense: a folder or an empty file below the vector's end has
  // a default record whose have 0 equals its total, though no peer ever said
  // it holds the entry. Only a file with pieces can be complete at a peer.
  if (!entry.IsNonEmptyFile()) return false;
  const FileAvailabilityRecord* record = Find(entry);
  return record != nullptr && record->HasAll(entry);
}

bool FullFilesAvailability::IsNotFullyAvailable(const SyncFileEntry& entry) {
  // Folders and empty files come out true, as HasAllPieces refuses them.
  return !HasAllPieces(entry, true) || !IsSeedable(entry);
}

void FullFilesAvailability::SetNotAvailable(const SyncFileEntry& entry, bool) {
  GetOrCreateRecord(entry).SetNotAvailable();
}

void FullFilesAvailability::Reset(const SyncFileEntry& entry) {
  FileAvailabilityRecord* record = Find(entry);
  // With no record there is nothing to clear, so none is made.
  if (record != nullptr) record->Set(entry, 0, nullptr, 0);
}
