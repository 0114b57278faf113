/*
 * Keeps one shared Entry per agent, reachable by index through entries_, by full id through
 * byPeerId_ and by short id through byShortId_. New ids are appended by Add, which also queues
 * their row; Load merges stored rows into the same three structures without queuing any. Methods
 * ending in Locked expect the caller to hold mutex_, and the constructor calls them without it
 * because no one else can reach the object yet. An entry's index is its position in entries_, and
 * both Add and Load depend on there being no holes.
 */
#include "fs/storage/PeerIDStorage.h"

#include <cstring>
#include <map>
#include <optional>

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

uint64_t PeerIDStorage::ShortIdOf(const PeerID& id) {
  uint64_t shortId = 0;
  for (size_t i = 0; i < sizeof(shortId); ++i) {
    shortId |= static_cast<uint64_t>(id.data()[PeerID::kSize - sizeof(shortId) + i]) << (8 * i);
  }
  return shortId;
}

PeerIDStorage::PeerIDStorage(std::shared_ptr<FolderKey> key, SyncDb* db)
    : key_(std::move(key)), db_(db) {
  // Entry 0 exists from here on, so code may use entries_[0] without a check. Nothing is queued
  // yet, even if a database was given.
  const PeerID own = key_ != nullptr ? key_->GetPeerIDOrEmpty() : PeerID();
  auto entry = MakeEntryLocked(0, own);
  entries_.push_back(entry);
  IndexLocked(entry);
}

void PeerIDStorage::SetDb(SyncDb* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_ = db;
}

const ByteVector& PeerIDStorage::LogTag() const {
  return key_ != nullptr ? key_->GetLogTag() : FolderKey::NoKeyTag();
}

void PeerIDStorage::QueueRowLocked(const Entry& entry) {
  if (db_ == nullptr) return;
  db_->QueueKeyValueChange(SyncDb::kPeerId, IdStorageRows::MakeKey(entry.index),
                           entry.peerId.ToByteVector());
}

// Row 0 is written late: the storage is made before the folder's database is
// attached, and a stored row 0 read by the load must win over the key's id.
void PeerIDStorage::FlushRowZeroLocked() {
  if (!rowZeroPending_) return;
  rowZeroPending_ = false;
  QueueRowLocked(*entries_[0]);
}

bool PeerIDStorage::IsClusterMemberLocked(const PeerID& id) const {
  if (clusterKey_.empty()) return false;
  // The set holds ids reduced by WithSuffixOf, so the lookup must reduce its id in the same way.
  // With an empty cluster key nobody is a member, whatever the set holds.
  if (id.MatchesKey(clusterKey_)) return true;
  return clusterMembers_.count(id.WithSuffixOf()) != 0;
}

std::shared_ptr<PeerIDStorage::Entry> PeerIDStorage::MakeEntryLocked(uint32_t index,
                                                                     const PeerID& id) const {
  // Entries live on the heap so that the PeerID pointers given to callers survive growth of the
  // vector.
  return std::make_shared<Entry>(Entry{index, id, IsClusterMemberLocked(id)});
}

void PeerIDStorage::IndexLocked(const std::shared_ptr<Entry>& entry) {
  byPeerId_[entry->peerId] = entry;
  byShortId_[ShortIdOf(entry->peerId)] = entry;
}

// Each map is cleaned only if it still points to this very entry. Two ids can share a short id,
// and the later one then owns the slot in byShortId_; erasing by key alone would make that other
// agent unfindable.
void PeerIDStorage::UnindexLocked(const std::shared_ptr<Entry>& entry) {
  if (auto found = byPeerId_.find(entry->peerId);
      found != byPeerId_.end() && found->second == entry) {
    byPeerId_.erase(found);
  }
  if (auto found = byShortId_.find(ShortIdOf(entry->peerId));
      found != byShortId_.end() && found->second == entry) {
    byShortId_.erase(found);
  }
}

std::pair<uint32_t, const PeerID*> PeerIDStorage::Add(const PeerID& id) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Row 0 goes into the queue before the row of any new id.
  FlushRowZeroLocked();
  if (auto found = byPeerId_.find(id); found != byPeerId_.end()) {
    return {found->second->index, &found->second->peerId};
  }
  // The next index is the current count: the first new id gets 1, because entry 0 is already
  // there.
  auto entry = MakeEntryLocked(static_cast<uint32_t>(entries_.size()), id);
  entries_.push_back(entry);
  IndexLocked(entry);
  QueueRowLocked(*entry);
  listHashStale_ = true;
  return {entry->index, &entry->peerId};
}

uint32_t PeerIDStorage::FindIndex(const PeerID& id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = byPeerId_.find(id);
  return found != byPeerId_.end() ? found->second->index : kNone;
}

const PeerID* PeerIDStorage::Get(uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRowZeroLocked();
  return index < entries_.size() ? &entries_[index]->peerId : nullptr;
}

const PeerID* PeerIDStorage::FindByShortId(uint64_t shortId) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRowZeroLocked();
  auto found = byShortId_.find(shortId);
  return found != byShortId_.end() ? &found->second->peerId : nullptr;
}

std::vector<const PeerID*> PeerIDStorage::GetIdsFrom(uint32_t first) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRowZeroLocked();
  std::vector<const PeerID*> range;
  // Counting in size_t lets any first, kNone included, end the loop at once when it is beyond the
  // table.
  for (size_t index = first; index < entries_.size(); ++index) {
    range.push_back(&entries_[index]->peerId);
  }
  return range;
}

// A null list means the whole table. Ids are hashed in the order given, so the lists 1, 2 and 2, 1
// yield different digests, and an index listed twice is hashed twice. The caller holds mutex_.
ByteVector PeerIDStorage::DigestLocked(const std::vector<uint32_t>* indexes) const {
  const HashProvider& provider =
      key_ != nullptr ? key_->GetHashProvider() : HashProvider::ForAlgorithm(2);
  std::unique_ptr<BaseHash> hash = provider.CreateTreeHash();
  const size_t count = indexes != nullptr ? indexes->size() : entries_.size();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t index = indexes != nullptr ? (*indexes)[i] : static_cast<uint32_t>(i);
    if (index >= entries_.size()) return ByteVector();
    hash->Update(entries_[index]->peerId.data(), PeerID::kSize);
  }
  ByteVector digest;
  digest.resize(provider.GetDigestSize());
  if (!hash->Final(digest.data(), digest.size())) return ByteVector();
  return digest;
}

std::pair<int32_t, ByteVector> PeerIDStorage::GetTableInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listHashStale_) {
    listHash_ = DigestLocked(nullptr);
    listHashStale_ = false;
  }
  // The last index, not the count: a table with only this agent gives 0.
  return {static_cast<int32_t>(entries_.size()) - 1, listHash_};
}

ByteVector PeerIDStorage::HashOfIndexes(const std::vector<uint32_t>& indexes) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return DigestLocked(&indexes);
}

bool PeerIDStorage::IsClusterMemberByIndex(uint32_t index) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRowZeroLocked();
  return !clusterKey_.empty() && index < entries_.size() && entries_[index]->clusterMember;
}

bool PeerIDStorage::IsClusterMemberByShortId(uint64_t shortId) {
  std::lock_guard<std::mutex> lock(mutex_);
  FlushRowZeroLocked();
  auto found = byShortId_.find(shortId);
  return !clusterKey_.empty() && found != byShortId_.end() && found->second->clusterMember;
}

void PeerIDStorage::SetClusterMembers(const std::vector<PeerID>& members,
                                      const ByteVector& clusterId) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The key and the set must both be replaced before the marks are recomputed, since
  // IsClusterMemberLocked reads both. The marks are no part of the list digest, so that stays
  // valid.
  clusterKey_ = clusterId;
  clusterMembers_.clear();
  for (const PeerID& member : members) clusterMembers_.insert(member.WithSuffixOf());
  for (const auto& entry : entries_) entry->clusterMember = IsClusterMemberLocked(entry->peerId);
}

bool PeerIDStorage::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  std::map<uint32_t, PeerID> rows = IdStorageRows::ReadById<PeerID>(
      *db_, SyncDb::kPeerId, [](const ByteVector& value, PeerID& id) {
        // A value of the wrong size is left out, which can open a gap: with only entry 0 in
        // memory, a bad row 1 followed by a good row 2 makes 1 the first gap, and row 2 is dropped
        // too.
        if (value.size() != PeerID::kSize) return IdStorageRows::RowCheck::kDamaged;
        id = PeerID::FromBytes(value);
        return IdStorageRows::RowCheck::kTaken;
      });
  // The stored row 0 replaces the key's id below, so the key's id must not be queued over it.
  // Without such a row the flag stays as it was.
  if (rows.count(0) != 0) rowZeroPending_ = false;
  // With one entry in memory and rows 0, 1, 2 and 4, the gap is 3: rows 0 to 2 are taken and row 4
  // is not.
  std::optional<uint32_t> gap =
      IdStorageRows::FindFirstGap(rows, static_cast<uint32_t>(entries_.size()));
  bool damaged = false;
  // In index order, so that a row replacing an entry frees its id before a
  // later row takes the id up again.
  for (const auto& [index, id] : rows) {
    if (gap.has_value() && index >= *gap) break;
    auto found = byPeerId_.find(id);
    // The same id under the same index is no conflict; that entry is simply rebuilt.
    const bool storedElsewhere = found != byPeerId_.end() && found->second->index != index;
    if (storedElsewhere) {
      // One id under two indexes: this agent never writes that.
      ASSERT_FAILED();
      damaged = true;
      // Below the count the entry in memory stays and the loop goes on. Beyond it, skipping the
      // row would leave a hole, so the table ends here and later rows are dropped.
      if (index >= entries_.size()) {
        gap = index;
        break;
      }
      continue;
    }
    if (index < entries_.size()) {
      UnindexLocked(entries_[index]);
    } else {
      // Grows by exactly one: rows come in index order and the loop stops at the gap, so no empty
      // slot is left behind.
      entries_.resize(index + 1);
    }
    entries_[index] = MakeEntryLocked(index, id);
    IndexLocked(entries_[index]);
  }
  if (gap.has_value()) {
    LogDebug(LogCategory::kDatabases,
             "DB[%R][peer_id]: id %z is missing from db, will erase greater values", &LogTag(),
             static_cast<uint64_t>(*gap));
    ASSERT_FAILED();
    for (size_t index = *gap; index < entries_.size(); ++index) UnindexLocked(entries_[index]);
    if (entries_.size() > *gap) entries_.resize(*gap);
  }
  // Covers only an id stored twice. ReadById has already reported bad keys and values, and a gap
  // alone is logged and asserted without marking the table.
  if (damaged) IdStorageRows::ReportDamagedTable(*db_);
  // Rows may have replaced or added ids, so any digest cached before the load is out of date.
  listHash_ = DigestLocked(nullptr);
  listHashStale_ = false;
  return db_->HasError() == 0;
}
