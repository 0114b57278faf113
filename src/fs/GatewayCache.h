#pragma once

#include <cstdint>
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

  // An announced (detached) entry with no local entry at its path: pending
  // under its path, replacing an older one there, stamped now in its extra
  // time. A null entry is ignored.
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
  using PendingTable =
      std::unordered_map<PendingKey, std::shared_ptr<SyncFileEntry>, PendingKeyHash>;

  int64_t GetTtl() const;

  std::unordered_map<const SyncFileEntry*, int64_t> seen_;
  PendingTable pending_;
  std::shared_ptr<TransferSettings> settings_;
  std::unique_ptr<ScheduledJob> cleanupJob_;
};
