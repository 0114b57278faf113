#pragma once

#include <cstddef>
#include <cstdint>

// The memory of one entry tree: its entries, children arrays and extra-part
// blocks. Every block carries a small header in front of its payload, so
// GetSize answers without a table. Used by the tree's owner only (core thread
// or under the core lock); no locking.
class BaseAllocator {
 public:
  virtual ~BaseAllocator() = default;

  // A payload of size bytes (granule-aligned); never null.
  virtual void* Alloc(size_t size) = 0;
  // Null pointer: Alloc. Size 0: frees the block and returns null. Otherwise
  // the same or a new block holding the first min(old, new) bytes.
  virtual void* Realloc(void* pointer, size_t size) = 0;
  // Null does nothing.
  virtual void Free(void* pointer) = 0;
  // The size last requested for the block; 0 for null.
  virtual size_t GetSize(const void* pointer) const = 0;
  virtual size_t GetMaxSmallSize() const = 0;
  virtual size_t GetGranule() const = 0;
  virtual size_t GetHeaderSize() const = 0;

  // Bytes taken from the system for the pool, and the part of them waiting
  // on free lists.
  virtual uint64_t GetAllocatedBytes() const = 0;
  virtual uint64_t GetFreeBytes() const = 0;
  // From now on Free does nothing: the owner is about to drop the whole pool
  // at once.
  virtual void DisableFreeing() = 0;
};
