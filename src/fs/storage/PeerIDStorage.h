#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/PeerID.h"
#include "util/ByteVector.h"

class FolderKey;
class SyncDb;

// A folder's table of agents by owner index, as its entries name their
// owners. Index 0 is this agent: the folder key's id until the stored table
// says which id the folder was first stored under. Indexes run 0, 1, 2 ...
// without gaps; each new id is queued as a row of the folder database's
// peer_id table (when a database is attached). Agents of this agent's own
// scale-out cluster are marked as members.
//
// Any thread: every operation holds mutex_ from start to end, the queuing of
// a row included (lock order: mutex_, then the database's queue mutex).
class PeerIDStorage {
 public:
  static constexpr uint32_t kNone = 0xFFFFFFFF;

  struct Entry {
    uint32_t index = 0;
    PeerID peerId;
    bool clusterMember = false;
  };

  // The short id by which renames and shared locks name an agent: bytes 12
  // to 19 of its id, little-endian.
  static uint64_t ShortIdOf(const PeerID& id);
  struct PeerIDHash {
    size_t operator()(const PeerID& id) const { return static_cast<size_t>(ShortIdOf(id)); }
  };

  // Index 0 holds the key's id (all zero without a key or id); the row of
  // index 0 is queued by the first operation that finds a database attached.
  explicit PeerIDStorage(std::shared_ptr<FolderKey> key, SyncDb* db = nullptr);
  PeerIDStorage(const PeerIDStorage&) = delete;
  PeerIDStorage& operator=(const PeerIDStorage&) = delete;

  // The folder's database from now on (not owned; null detaches).
  void SetDb(SyncDb* db);

  // (index, stored id): the id's index, adding it when new. The pointer stays
  // valid while the storage lives, unless a load's gap recovery drops it.
  std::pair<uint32_t, const PeerID*> Add(const PeerID& id);
  // The id's index; kNone when it is not stored.
  uint32_t FindIndex(const PeerID& id) const;
  // The id at index; null when index is not below the count.
  const PeerID* Get(uint32_t index);
  // The id whose short id it is (the one entered last when two share it).
  const PeerID* FindByShortId(uint64_t shortId);
  // The ids of first, first + 1, ... to the last; empty when first is not
  // below the count.
  std::vector<const PeerID*> GetIdsFrom(uint32_t first);
  // (last index, digest of every id in index order) with the folder key's
  // algorithm; the digest is cached until the table changes.
  std::pair<int32_t, ByteVector> GetTableInfo();
  // The digest of the ids at the listed indexes, in list order; empty (no
  // digest matches it) when an index is not below the count.
  ByteVector HashOfIndexes(const std::vector<uint32_t>& indexes) const;

  bool IsClusterMemberByIndex(uint32_t index);
  bool IsClusterMemberByShortId(uint64_t shortId);
  // The members of this agent's cluster and the cluster's id (empty: no
  // cluster); every entry's mark is recomputed.
  void SetClusterMembers(const std::vector<PeerID>& members, const ByteVector& clusterId);

  // Every entry, with mutex_ held for the range's life; its user calls no
  // other operation of the storage meanwhile.
  class LockedRange {
   public:
    explicit LockedRange(PeerIDStorage& storage)
        : lock_(storage.mutex_), entries_(storage.byPeerId_) {}
    auto begin() const { return entries_.begin(); }
    auto end() const { return entries_.end(); }

   private:
    std::unique_lock<std::mutex> lock_;
    const std::unordered_map<PeerID, std::shared_ptr<Entry>, PeerIDHash>& entries_;
  };

  // Reads the peer_id table (the folder's start). Rows up to the first
  // missing index are taken. True when the database reports no error
  // afterwards.
  bool Load();

 private:
  void FlushRowZeroLocked();
  void QueueRowLocked(const Entry& entry);
  bool IsClusterMemberLocked(const PeerID& id) const;
  std::shared_ptr<Entry> MakeEntryLocked(uint32_t index, const PeerID& id) const;
  void IndexLocked(const std::shared_ptr<Entry>& entry);
  void UnindexLocked(const std::shared_ptr<Entry>& entry);
  ByteVector DigestLocked(const std::vector<uint32_t>* indexes) const;
  const ByteVector& LogTag() const;

  std::shared_ptr<FolderKey> key_;
  SyncDb* db_ = nullptr;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::unordered_map<PeerID, std::shared_ptr<Entry>, PeerIDHash> byPeerId_;
  std::unordered_map<uint64_t, std::shared_ptr<Entry>> byShortId_;
  bool listHashStale_ = true;
  bool rowZeroPending_ = true;
  ByteVector listHash_;
  mutable std::mutex mutex_;
  std::set<PeerID> clusterMembers_;
  ByteVector clusterKey_;
};
