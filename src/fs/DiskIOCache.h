#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "core/SharedBufferPool.h"
#include "fs/DiskCacheEntry.h"

// The process-wide piece cache of the torrent engine: pieces keyed by (owner,
// piece index), ordered by recent use, evicted down to 90% of a byte limit
// once an insertion takes the total above it. Chunks are assembled here,
// completed pieces hashed and written from here, and peers' requests for
// cached ranges served without a disk read. A run of pieces added together
// shares one buffer whose tag pins the whole run until one of them is
// unpinned. The core manager creates the one cache at start and holds it by
// shared pointer; core thread only, without a lock.
class DiskIOCache {
 public:
  explicit DiskIOCache(uint64_t limit) : limit_(limit) {}
  ~DiskIOCache() { Clear(); }
  DiskIOCache(const DiskIOCache&) = delete;
  DiskIOCache& operator=(const DiskIOCache&) = delete;

  // The cache size for a setting of limitMb mebibytes on a machine with
  // totalMemory bytes: the setting, capped at a fifth of the memory but never
  // below the smaller of the setting and 50 MiB. A negative setting counts as
  // 0; a setting too large for the byte count is taken as the largest.
  static uint64_t ComputeLimit(int64_t limitMb, uint64_t totalMemory);

  uint64_t GetLimit() const { return limit_; }
  // The sum of the sizes of the pieces held.
  uint64_t GetTotal() const { return total_; }
  size_t GetCount() const { return entries_.size(); }

  // The piece, moved to the most recent end; null when absent.
  std::shared_ptr<CachePiece> Find(const void* owner, uint64_t index);
  // The piece, or a new empty one of size bytes on a buffer of its own; null
  // only when no memory can be had for the buffer.
  std::shared_ptr<CachePiece> GetOrCreate(const void* owner, uint64_t index, uint64_t size);
  // A whole piece adopting buffer (its reference moved in) at offset 0,
  // replacing a piece already held under the key; null when buffer is null.
  std::shared_ptr<CachePiece> Put(const void* owner, uint64_t index, uint64_t size,
                                  SharedBufferPool::Ref buffer);
  // Empty pinned pieces first .. end - 1 of pieceSize bytes, on one buffer;
  // the highest index ends the most recent. False, adding nothing, when no
  // memory can be had. A key already held is a programming error (fatal).
  bool AddPieces(const void* owner, uint64_t first, uint64_t end, uint64_t pieceSize);
  // Unpins every piece on the buffer of the given one.
  void Unpin(const void* owner, uint64_t index);
  // Takes the piece out unless it is pinned.
  void Remove(const void* owner, uint64_t index);
  // Takes the piece out, pinned or not.
  void ForceRemove(const void* owner, uint64_t index);
  // Takes every piece of owner out, pinned or not.
  void RemoveAll(const void* owner);
  // Evicts unpinned pieces, least recently used first, down to 90% of the
  // limit; pinned pieces may keep the total above the limit.
  void Trim() { Evict(nullptr); }
  void Clear();

 private:
  struct Key {
    const void* owner;
    uint64_t index;
    bool operator==(const Key& other) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return static_cast<size_t>(reinterpret_cast<uintptr_t>(key.owner) ^ key.index);
    }
  };
  // Front: most recently inserted or found.
  using Recency = std::list<std::shared_ptr<CachePiece>>;

  void Insert(std::shared_ptr<CachePiece> piece);
  void Erase(std::unordered_map<Key, Recency::iterator, KeyHash>::iterator entry);
  void TrimIfAbove(const CachePiece* inserted);
  // keep, the piece just inserted, is never evicted: with every older piece
  // pinned, evicting it would hand its caller a piece the cache has dropped.
  void Evict(const CachePiece* keep);

  uint64_t total_ = 0;
  const uint64_t limit_;
  Recency recency_;
  std::unordered_map<Key, Recency::iterator, KeyHash> entries_;
};
