/*
 * Keeps pieces in a recency list and finds them through a hash map whose values are iterators into
 * that list, so a lookup, a move to the front and a removal need no walk. Insert and Erase change
 * the list, the map and the byte total together. Each path that adds pieces ends in TrimIfAbove,
 * which starts evicting from the back of the list once the total passes the limit. Removal drops
 * only the cache's own reference, so a caller's piece outlives it.
 */
#include "fs/DiskIOCache.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>

#include "logging/Log.h"

namespace {

constexpr uint64_t kMebibyte = 1048576;
// The size below which a fifth of the memory does not cap the setting.
constexpr uint64_t kUncappedBytes = 50 * kMebibyte;
constexpr uint8_t kPinned = 1;

}  // namespace

// With 2 GiB of memory a setting of 1000 gives a fifth of the memory, 429496729 bytes. With 128
// MiB a setting of 100 gives 50 MiB, as the fifth is smaller, and a setting of 30 stays 30 MiB.
uint64_t DiskIOCache::ComputeLimit(int64_t limitMb, uint64_t totalMemory) {
  const uint64_t mebibytes = limitMb < 0 ? 0 : static_cast<uint64_t>(limitMb);
  const uint64_t setting = mebibytes > std::numeric_limits<uint64_t>::max() / kMebibyte
                               ? std::numeric_limits<uint64_t>::max()
                               : mebibytes * kMebibyte;
  const auto fifthOfMemory = static_cast<uint64_t>(static_cast<double>(totalMemory) * 0.2);
  return std::max(std::min(fifthOfMemory, setting), std::min(setting, kUncappedBytes));
}

std::shared_ptr<CachePiece> DiskIOCache::Find(const void* owner, uint64_t index) {
  const auto entry = entries_.find(Key{owner, index});
  if (entry == entries_.end()) return nullptr;
  // splice relinks the node without copying it, so the iterator kept in the map stays valid.
  recency_.splice(recency_.begin(), recency_, entry->second);
  return *entry->second;
}

std::shared_ptr<CachePiece> DiskIOCache::GetOrCreate(const void* owner, uint64_t index,
                                                     uint64_t size) {
  // A piece already held is returned as it is, without comparing its size to the one asked for.
  if (std::shared_ptr<CachePiece> found = Find(owner, index)) return found;
  SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(size, 0));
  if (!buffer) return nullptr;
  auto piece = std::make_shared<CachePiece>(owner, index, size, std::move(buffer), 0, false);
  Insert(piece);
  TrimIfAbove(piece.get());
  return piece;
}

std::shared_ptr<CachePiece> DiskIOCache::Put(const void* owner, uint64_t index, uint64_t size,
                                             SharedBufferPool::Ref buffer) {
  if (!buffer) return nullptr;
  auto piece = std::make_shared<CachePiece>(owner, index, size, std::move(buffer), 0, true);
  const auto entry = entries_.find(Key{owner, index});
  if (entry != entries_.end()) {
    // A caller still holding the old piece keeps reading its bytes.
    total_ -= (*entry->second)->GetSize();
    *entry->second = piece;
    recency_.splice(recency_.begin(), recency_, entry->second);
    total_ += size;
  } else {
    Insert(piece);
  }
  TrimIfAbove(piece.get());
  return piece;
}

bool DiskIOCache::AddPieces(const void* owner, uint64_t first, uint64_t end, uint64_t pieceSize) {
  // An empty or reversed range counts as 0, where the bare subtraction would wrap; the call then
  // adds nothing and succeeds.
  const uint64_t count = first < end ? end - first : 0;
  if (count > 0) {
    // A product that wraps would make a buffer too small for the run.
    if (pieceSize != 0 && count > SharedBufferPool::kMaxRequest / pieceSize) return false;
    SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(count * pieceSize, kPinned));
    if (!buffer) return false;
    for (uint64_t index = first; index < end; ++index) {
      if (entries_.count(Key{owner, index}) != 0) ASSERT_FATAL();
      // Offsets count from the start of the run: with first 10 and pieces of 262144 bytes, index
      // 12 starts at 524288.
      Insert(std::make_shared<CachePiece>(owner, index, pieceSize,
                                          SharedBufferPool::Share(buffer.get()),
                                          (index - first) * pieceSize, false));
    }
  }
  // The run is pinned: none of it can be evicted now.
  TrimIfAbove(nullptr);
  return true;
}

void DiskIOCache::Unpin(const void* owner, uint64_t index) {
  // The lookup also makes the piece the most recent. Nothing is evicted here, even with the total
  // above the limit.
  if (std::shared_ptr<CachePiece> piece = Find(owner, index)) piece->GetBuffer()->SetTag(0);
}

void DiskIOCache::Remove(const void* owner, uint64_t index) {
  const auto entry = entries_.find(Key{owner, index});
  if (entry != entries_.end() && !(*entry->second)->IsPinned()) Erase(entry);
}

void DiskIOCache::ForceRemove(const void* owner, uint64_t index) {
  const auto entry = entries_.find(Key{owner, index});
  if (entry != entries_.end()) Erase(entry);
}

void DiskIOCache::RemoveAll(const void* owner) {
  for (auto entry = entries_.begin(); entry != entries_.end();) {
    const auto next = std::next(entry);
    if (entry->first.owner == owner) Erase(entry);
    entry = next;
  }
}

void DiskIOCache::Clear() {
  entries_.clear();
  recency_.clear();
  total_ = 0;
}

void DiskIOCache::Insert(std::shared_ptr<CachePiece> piece) {
  // The key is read before the move below empties the pointer.
  const Key key{piece->GetOwner(), piece->GetIndex()};
  total_ += piece->GetSize();
  recency_.push_front(std::move(piece));
  // emplace keeps an existing entry, so callers first make sure that the key is absent.
  entries_.emplace(key, recency_.begin());
}

void DiskIOCache::Erase(std::unordered_map<Key, Recency::iterator, KeyHash>::iterator entry) {
  // The size is read first, as erasing the list node may destroy the piece.
  total_ -= (*entry->second)->GetSize();
  recency_.erase(entry->second);
  entries_.erase(entry);
}

void DiskIOCache::TrimIfAbove(const CachePiece* inserted) {
  if (total_ > limit_) Evict(inserted);
}

// The gap between limit and target spares an eviction at each insertion. With a limit of 100 MiB,
// seven 16 MiB pieces (112) shrink to 96, then 80, below the target of 90.
void DiskIOCache::Evict(const CachePiece* keep) {
  const double target = static_cast<double>(limit_) * 0.9;
  // position is one past the entry looked at; erasing that entry leaves it
  // valid.
  auto position = recency_.end();
  while (position != recency_.begin() && static_cast<double>(total_) > target) {
    const auto current = std::prev(position);
    const CachePiece& piece = **current;
    if (&piece == keep || piece.IsPinned()) {
      position = current;
      continue;
    }
    Erase(entries_.find(Key{piece.GetOwner(), piece.GetIndex()}));
  }
}
