#pragma once

#include <cstdint>
#include <memory>

#include "core/AlignedBuf.h"
#include "core/AlignedBufWithStorage.h"

// The process-wide pool of large page-aligned data buffers (pieces read for
// sending or received for writing, disk cache blocks, probe data). Buffers up
// to kHeapLimit come from the program's allocator; larger ones are mapped,
// and those given back are kept in a small cache for reuse, trimmed step by
// step once large requests stop.
//
// Threads: any; the cache and its trimming state under the pool's mutex, the
// cache limit an atomic. The core's second tick calls Trim.
class SharedBufferPool {
 public:
  // Rounded sizes up to this come from the heap and never touch the cache.
  static constexpr uint64_t kHeapLimit = 131072;
  static constexpr uint64_t kCacheSlots = 256;
  static constexpr uint64_t kDefaultCacheLimit = 104857600;
  // What the agent lets the cache keep: a few pieces' buffers for reuse.
  // Freed buffers past it go back to the system; a cache as large as the
  // piece cache kept every buffer of a download's peak for good.
  static constexpr uint64_t kAgentCacheLimit = uint64_t{32} << 20;
  // The allocation length is kept in 32 bits.
  static constexpr uint64_t kMaxRequest =
      UINT32_MAX - AlignedBufWithStorage::kOverhead - (AlignedBufWithStorage::kPageSize - 1);

  // Drops the reference it holds (Release) when it goes.
  struct Releaser {
    void operator()(AlignedBufWithStorage* buffer) const { Release(buffer); }
  };
  // One counted reference to a buffer, owned by one holder.
  using Ref = std::unique_ptr<AlignedBufWithStorage, Releaser>;

  // A buffer of at least size bytes (the page-rounded size) holding one
  // reference, its data at Data(); null when no memory can be had or size is
  // above kMaxRequest. tag: 1 for the piece cache's pinned runs, 0 for every
  // other buffer.
  static AlignedBufWithStorage* Alloc(uint64_t size, uint8_t tag);
  // Drops one reference; the last one frees the buffer or caches it.
  static void Release(AlignedBufWithStorage* buffer);
  // A new reference to a buffer the caller holds a reference to.
  static Ref Share(AlignedBufWithStorage* buffer);
  static uint64_t RoundedSize(const AlignedBuf& buffer) { return RoundUp(buffer.size); }
  static void SetCacheLimit(uint64_t bytes);
  // Once a second: evicts what the trimming schedule no longer keeps.
  static void Trim();

  static uint64_t CachedCount();
  static uint64_t CachedBytes();

  static constexpr uint64_t RoundUp(uint64_t size) {
    return (size + AlignedBufWithStorage::kPageSize - 1) & ~(AlignedBufWithStorage::kPageSize - 1);
  }

 private:
  static AlignedBufWithStorage* TakeFromCache(uint64_t needed);
  static bool PutIntoCache(AlignedBufWithStorage* buffer);
  static AlignedBufWithStorage* Construct(void* allocation, uint64_t needed, uint8_t tag,
                                          bool heapAllocated);
  static void Free(AlignedBufWithStorage* buffer);
};
