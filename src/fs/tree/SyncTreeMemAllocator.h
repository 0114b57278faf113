#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "fs/tree/BaseAllocator.h"

namespace Memory {
class ArenaMemAlloc;
}
class TransferSettings;

// The pool of one entry tree (or of the trees of one folder that share it):
// chunks from the process's arena allocator are cut into blocks, and freed
// blocks wait on free lists by size class until a request of their size or
// less takes them. Memory goes back to the arena only when the pool is
// destroyed, all chunks at once, without visiting the blocks still in use.
//
// A block is an 8-byte header {magic, size asked + 8} and the payload rounded
// up to kGranule. Free, Realloc and GetSize check the magic: a block freed
// twice or a pointer from elsewhere is fatal, since the tree's data is then
// already broken. A free block keeps its list link where the header was (and,
// above kSmallLimit, its size in the next 8 bytes).
//
// Core thread only (or under the core lock), like the tree that owns it; held
// by shared pointer by its trees.
template <uint32_t kSmallLimit, uint32_t kGranule>
class MemAllocator final : public BaseAllocator {
 public:
  static constexpr uint32_t kHeaderSize = 8;
  static constexpr uint32_t kMagic = 0xEFBEADDEu;
  static constexpr uint32_t kSmallListCount = kSmallLimit / kGranule;
  static constexpr uint32_t kLargeListCount = 29;
  // The size word holds the request plus the header in 32 bits.
  static constexpr size_t kMaxRequest = UINT32_MAX - kHeaderSize - kGranule;
  // Chunk growth stops above this size.
  static constexpr uint64_t kMaxDoublingChunkSize = 268435455;
  // Doubling waits until this many chunks of the current size exist.
  static constexpr size_t kChunksBeforeDoubling = 10;
  // Every chunk after the first (a tree that outgrew one chunk grows on) of
  // at least kPopulateMinChunk bytes is faulted in ahead of the cut, on the
  // populating thread, at most kPopulateWindow bytes beyond it; once the
  // cut nears its end, the next chunk is made and its first half window
  // faulted in.
  static constexpr uint64_t kPopulateMinChunk = uint64_t{1} << 20;
  static constexpr uint64_t kPopulateWindow = uint64_t{16} << 20;

  explicit MemAllocator(uint64_t chunkSize);
  ~MemAllocator() override;
  MemAllocator(const MemAllocator&) = delete;
  MemAllocator& operator=(const MemAllocator&) = delete;

  void* Alloc(size_t size) override;
  void* Realloc(void* pointer, size_t size) override;
  void Free(void* pointer) override;
  size_t GetSize(const void* pointer) const override;
  size_t GetMaxSmallSize() const override { return kSmallLimit - kHeaderSize; }
  size_t GetGranule() const override { return kGranule; }
  size_t GetHeaderSize() const override { return kHeaderSize; }

  uint64_t GetChunkSize() const { return chunkSize_; }
  void SetChunkSize(uint64_t chunkSize) { chunkSize_ = chunkSize; }
  // From now on Free does nothing: the tree going away drops the whole pool
  // instead of its entries one by one.
  void DisableFreeing() override { freeingDisabled_ = true; }
  bool IsEmpty() const { return chunks_.empty(); }
  size_t GetChunkCount() const { return chunks_.size(); }
  // The sum of the chunk sizes, with the next chunk when it is made ahead.
  uint64_t GetAllocatedBytes() const override;
  // The bytes of the blocks waiting on the free lists.
  uint64_t GetFreeBytes() const override;

  // The free-list of a block size: small lists hold blocks of exactly
  // kGranule * (index + 1) bytes, large list k blocks of 2^k to 2^(k+1) - 1.
  // For tests and statistics.
  uint64_t SmallListCount(uint32_t index) const { return small_[index].count; }
  uint64_t LargeListCount(uint32_t index) const { return large_[index].count; }
  // The sizes of the blocks on large list index, in list order.
  std::vector<uint64_t> LargeListSizes(uint32_t index) const;

 private:
  struct Chunk {
    uint8_t* data;
    uint64_t size;
  };
  struct FreeList {
    uint8_t* head = nullptr;
    uint64_t count = 0;
  };
  static constexpr uint32_t kSmallMaskWords = (kSmallListCount + 63) / 64;

  static uint64_t BlockSize(uint64_t request) {
    return (request + kGranule - 1) / kGranule * kGranule + kHeaderSize;
  }
  // The header of a payload handed out by this pool; fatal otherwise.
  static uint8_t* CheckedHeader(const void* pointer);

  uint8_t* TakeFree(uint64_t blockSize);
  uint8_t* TakeSmall(uint64_t blockSize);
  uint8_t* TakeLarge(uint32_t firstList, uint64_t blockSize);
  // Puts the part of a block beyond blockSize back on the lists.
  void SplitTail(uint8_t* block, uint64_t size, uint64_t blockSize);
  void PutFree(uint8_t* block, uint64_t size);
  uint8_t* Cut(uint64_t blockSize);
  void StartChunk(uint64_t blockSize);
  // A chunk's memory from the arena, asked onto huge pages; null on failure.
  uint8_t* NewChunkMemory(uint64_t size);
  bool ChunkSizeDoubles() const;
  // Whether the chunk at index, of size bytes, is faulted in ahead of the cut
  // (and so forgotten with the populator before it goes back): every chunk
  // after the first, of at least kPopulateMinChunk bytes.
  static bool FaultedInAhead(size_t index, uint64_t size) {
    return index != 0 && size >= kPopulateMinChunk;
  }
  // Queues the next part of the current chunk for faulting in.
  void PopulateAhead();
  // Makes the chunk that is to follow the current one.
  void PrepareSpare();
  void DropSpare();

  std::vector<Chunk> chunks_;
  uint64_t used_ = 0;
  // How far the current chunk is queued for faulting in, and the cut at
  // which more is queued (never, past the chunk or when the kernel cannot).
  uint64_t populatedTo_ = 0;
  uint64_t populateMark_ = UINT64_MAX;
  // The next chunk, made ahead, and how much of it is queued.
  Chunk spare_{};
  uint64_t spareQueued_ = 0;
  bool freeingDisabled_ = false;
  uint64_t chunkSize_;
  Memory::ArenaMemAlloc* arena_;
  FreeList small_[kSmallListCount];
  FreeList large_[kLargeListCount];
  // Bit i set: list i is not empty. Lets a request find the first usable
  // list without looking at every empty one.
  uint64_t smallMask_[kSmallMaskWords] = {};
  uint32_t largeMask_ = 0;
};

extern template class MemAllocator<1024u, 8u>;

// The chunk size a folder's tree pool takes from the setting
// "fs_tree_page_size"; a value of 0 or less keeps the default, 1 MiB (a
// negative one would ask the arena for a chunk of nearly 2^64 bytes).
uint64_t SyncTreeChunkSize(const TransferSettings& settings);
