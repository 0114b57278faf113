#pragma once

#include <cstddef>
#include <cstdint>

// A pool of equal-size blocks carved from chunks of blocksPerChunk blocks.
// Allocate pops the first free block, first allocating a chunk and threading
// its blocks on the free list when the list is empty; Free pushes a block back.
// Chunks go back to the system when the pool is destroyed. Blocks are aligned
// for any object type; a block size below a pointer's is raised to it.
// Owned by one thread at a time.
class FixedBlockPool {
 public:
  FixedBlockPool(uint16_t blockSize, uint16_t blocksPerChunk);
  ~FixedBlockPool();
  FixedBlockPool(const FixedBlockPool&) = delete;
  FixedBlockPool& operator=(const FixedBlockPool&) = delete;

  // Null when no chunk can be allocated.
  void* Allocate();
  // A block from this pool's Allocate; null is ignored.
  void Free(void* block);

 private:
  struct Link {
    Link* next;
  };

  bool AddChunk();

  size_t blockSize_;
  size_t blocksPerChunk_;
  Link* freeList_ = nullptr;
  Link* chunks_ = nullptr;
};
