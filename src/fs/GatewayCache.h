#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <unordered_map>

#include "fs/util/PathVector.h"

class ScheduledJob;
class SyncFileEntry;
class TransferSettings;

// A folder's memory of what the other members of its gateway cluster
// announced: the local entries for which a member announced an entry at the
// same path (seen, so they are not announced back), and the announced
// entries still waiting for a local entry at their path (pending, by path).
// Both carry the time of their latest event and are forgotten after
// "gateway_cache_entry_ttl" seconds by the clean-up job "GatewayCacheCleanup"
// (every "gateway_cache_cleanup_interval" seconds). Nothing is persisted.
// Pending entries are bounded in number and in bytes: past either bound the
// oldest goes first, so that a member announcing paths that never come holds
// a fixed amount of memory.
//
// Owned by the folder's files controller, which also tells it of every entry
// that enters (OnEntryAdded) and leaves (OnEntryRemoved) the folder's tree.
// Core message thread only; no lock.
class GatewayCache {
 public:
  explicit GatewayCache(std::shared_ptr<TransferSettings> settings);
  ~GatewayCache();
  GatewayCache(const GatewayCache&) = delete;
  GatewayCache& operator=(const GatewayCache&) = delete;

  static constexpr size_t kMaxPending = 100000;
  static constexpr size_t kMaxPendingBytes = size_t{64} << 20;

  // An announced (detached) entry with no local entry at its path: pending
  // under its path, replacing an older one there, stamped now in its extra
  // time. The oldest pending entries go while the table is past a bound. A
  // null entry is ignored.
  void AddReceived(const std::shared_ptr<SyncFileEntry>& entry);
  // The local entry was announced by a member: seen as of now.
  void MarkSeen(const SyncFileEntry* entry);
  // Same metadata, or the same content hash in either direction.
  static bool Matches(const SyncFileEntry& a, const SyncFileEntry& b);
  // A local entry entered the tree: when an announcement waits at its path
  // and matches it, the announcement goes and the entry is seen.
  void OnEntryAdded(const SyncFileEntry* entry);
  // A local entry leaves the tree (its memory may be reused by another
  // entry): it is no longer seen.
  void OnEntryRemoved(const SyncFileEntry* entry);
  bool IsSeen(const SyncFileEntry* entry) const;
  // Seen, or an announcement waits at data's path and matches data.
  bool IsKnown(const SyncFileEntry* local, const SyncFileEntry* data) const;
  // Forgets what is ttl seconds old or older; run by the clean-up job.
  void Cleanup();

  // The 64-bit hash of path's characters (components joined by its
  // separator), by which pending items are placed.
  static uint64_t PathHash(const PathVector& path);

  size_t GetSeenCount() const { return seen_.size(); }
  size_t GetPendingCount() const { return pending_.size(); }
  // What the pending entries are charged: their paths, entries and data.
  size_t GetPendingBytes() const { return pendingBytes_; }
  ScheduledJob& GetCleanupJob() { return *cleanupJob_; }

 private:
  // A path with its hash, computed once.
  struct PendingKey {
    explicit PendingKey(PathVector p) : path(std::move(p)), hash(PathHash(path)) {}
    PathVector path;
    uint64_t hash;
    bool operator==(const PendingKey& other) const {
      return hash == other.hash && path == other.path;
    }
  };
  struct PendingKeyHash {
    size_t operator()(const PendingKey& key) const { return key.hash; }
  };
  struct Pending {
    std::shared_ptr<SyncFileEntry> entry;
    // Its place in the arrival order, and what it is charged.
    uint64_t order = 0;
    size_t bytes = 0;
  };
  using PendingTable = std::unordered_map<PendingKey, Pending, PendingKeyHash>;

  int64_t GetTtl() const;
  void ErasePending(PendingTable::iterator it);
  // Drops the oldest pending entries while a bound is passed.
  void TrimPending();

  std::unordered_map<const SyncFileEntry*, int64_t> seen_;
  PendingTable pending_;
  // The pending paths in arrival order; a place whose entry was replaced or
  // erased since is skipped when reached.
  std::deque<std::pair<uint64_t, PendingKey>> arrivals_;
  uint64_t nextOrder_ = 0;
  size_t pendingBytes_ = 0;
  std::shared_ptr<TransferSettings> settings_;
  std::unique_ptr<ScheduledJob> cleanupJob_;
};
