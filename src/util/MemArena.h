#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

// Memory for data that crosses threads (log lines, packets, pipe data). It
// lives in reference-counted blocks of a named Arena, is handed around as a
// 16-byte ArenaSpan and is charged to a chain of MemoryLimit budgets. One
// thread fills an arena (its owner); spans are released on any thread, which
// only ever touches a block's atomic reference count.
namespace Memory {

class ArenaBlock;

// Owning handle of a buffer: a data pointer and a tagged word whose top two
// bits say how the memory goes back. Move-only; a second owner of the same
// bytes is made explicitly with Copy. Any thread may release a span.
class ArenaSpan {
 public:
  enum Kind : uint64_t {
    kHeap = 0,         // Memory::Alloc block; low bits: its length
    kBufferSlice = 1,  // slice of a shared buffer; low bits: offset << 32 | slice index
    kBorrowed = 2,     // borrowed, static or empty; low bits: 0
    kArenaSlice = 3,   // arena block data; low bits: offset from the block's header
  };
  static constexpr unsigned kKindShift = 62;
  static constexpr uint64_t kLowMask = (uint64_t{1} << kKindShift) - 1;
  static constexpr uint64_t kEmptyWord = uint64_t{kBorrowed} << kKindShift;
  // A shared buffer's header lies this many bytes before its data.
  static constexpr size_t kBufferHeaderSize = 48;
  static constexpr uint64_t kMaxSliceOffset = (uint64_t{1} << 30) - 1;

  static constexpr uint64_t MakeWord(Kind kind, uint64_t low) {
    return (uint64_t{kind} << kKindShift) | (low & kLowMask);
  }

  ArenaSpan() = default;
  // Takes over the memory that word describes.
  ArenaSpan(void* data, uint64_t word) : data_(static_cast<uint8_t*>(data)), word_(word) {}
  static ArenaSpan FromHeap(void* data, uint64_t length) {
    return ArenaSpan(data, MakeWord(kHeap, length));
  }
  static ArenaSpan Borrow(const void* data) {
    return ArenaSpan(const_cast<void*>(data), kEmptyWord);
  }
  // offset: of data from the start of the buffer's data, at most kMaxSliceOffset.
  static ArenaSpan FromBufferSlice(void* data, uint64_t offset, uint32_t sliceIndex) {
    return ArenaSpan(data, MakeWord(kBufferSlice, (offset & kMaxSliceOffset) << 32 | sliceIndex));
  }

  ArenaSpan(ArenaSpan&& other) noexcept : data_(other.data_), word_(other.word_) {
    other.data_ = nullptr;
    other.word_ = kEmptyWord;
  }
  ArenaSpan& operator=(ArenaSpan&& other) noexcept;
  ArenaSpan(const ArenaSpan&) = delete;
  ArenaSpan& operator=(const ArenaSpan&) = delete;
  ~ArenaSpan() { Release(); }

  // A second owner of the first length bytes: an arena slice shares its block
  // (one more reference), any other kind is copied into a new heap block. The
  // empty span when this one is empty or the heap refuses.
  ArenaSpan Copy(size_t length) const;

  // Gives the memory back as the kind says and leaves the span empty.
  void Release();
  // Leaves the span empty without giving anything back: for a caller that has
  // taken over the span's reference (releasing runs of spans at once).
  void Forget() { Clear(); }

  uint8_t* data() const { return data_; }
  uint64_t word() const { return word_; }
  Kind kind() const { return static_cast<Kind>(word_ >> kKindShift); }
  uint64_t low() const { return word_ & kLowMask; }
  bool empty() const { return data_ == nullptr && word_ == kEmptyWord; }
  // The block of an arena slice.
  ArenaBlock* block() const { return reinterpret_cast<ArenaBlock*>(data_ - low()); }

 private:
  void Clear() {
    data_ = nullptr;
    word_ = kEmptyWord;
  }

  uint8_t* data_ = nullptr;
  uint64_t word_ = kEmptyWord;

  friend void ReleaseBufferSlice(ArenaSpan& span);
  friend void ReleaseArenaRun(ArenaSpan* spans, size_t count);
};
static_assert(sizeof(ArenaSpan) == 16);

// Runs a shared buffer's slice release: the buffer's header and the slice
// index. Installed by the shared buffer's owner; any thread calls it.
using BufferSliceReleaser = void (*)(void* bufferHeader, uint32_t sliceIndex);
void SetBufferSliceReleaser(BufferSliceReleaser releaser);

// Hands a shared-buffer slice back to its buffer and leaves the span empty.
// Without an installed releaser the slice is reported and abandoned.
void ReleaseBufferSlice(ArenaSpan& span);

// Releases a run of spans that may hold only arena slices and borrowed
// memory; consecutive slices of one block cost one atomic subtraction. A heap
// or shared-buffer span in the run is fatal (ArenaCheckFailed).
void ReleaseArenaRun(ArenaSpan* spans, size_t count);

[[noreturn]] void ArenaCheckFailed();

// A budget node; a request is charged to every node from the root down to
// the node asked. Any thread; the node must outlive what is charged to it.
class MemoryLimit {
 public:
  static constexpr uint64_t kNoRequestCap = UINT64_MAX;

  explicit MemoryLimit(uint64_t maxTotal, MemoryLimit* parent = nullptr,
                       uint64_t maxRequest = kNoRequestCap)
      : maxTotal_(maxTotal), maxRequest_(maxRequest), parent_(parent) {}
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;

  // False when this node or an ancestor refuses; then no node keeps any part
  // of the charge. Refusals are reported at most once every 5 seconds.
  bool Charge(uint64_t bytes);
  // Gives bytes back to this node and every ancestor.
  void Release(uint64_t bytes);

  int64_t Used() const { return used_.load(std::memory_order_relaxed); }
  uint64_t MaxTotal() const { return maxTotal_; }
  MemoryLimit* Parent() const { return parent_; }

 private:
  std::atomic<int64_t> used_{0};
  const uint64_t maxTotal_;
  const uint64_t maxRequest_;
  MemoryLimit* const parent_;
};

// Called with no arguments on every report of refused allocations. The
// management console client installs it; an empty function removes it.
void SetLowMemoryCallback(std::function<void()> callback);

// Supplies the memory of arena blocks. Objects are installed for the life of
// the process and never deleted through this interface.
class ArenaMemAlloc {
 public:
  virtual void Free(void* pointer, size_t size) = 0;
  // Null on failure.
  virtual void* Alloc(size_t size) = 0;

 protected:
  ~ArenaMemAlloc() = default;
};

// malloc and free.
ArenaMemAlloc& DefaultArenaMemAlloc();
// The allocator that new blocks come from.
ArenaMemAlloc& CurrentArenaMemAlloc();
// Replaces the current allocator; blocks made earlier keep theirs.
void SetArenaMemAlloc(ArenaMemAlloc& allocator);

// The 64-byte header in front of an arena block's data. The reference count
// is shared by every thread holding a span of the block; the rest belongs to
// the arena's owner.
class ArenaBlock {
 public:
  // Header, alignment slack and data of a block come as one allocation.
  static constexpr uint64_t kOverhead = 96;
  static constexpr uint64_t kHeaderSize = 64;
  static constexpr uint64_t kDataAlignment = 16;
  static constexpr uint64_t kMaxCapacity = INT64_MAX - kOverhead;

  static constexpr uint64_t TotalSize(uint64_t capacity) { return capacity + kOverhead; }

  // Over memory the caller provides; the block is on demand and unreferenced.
  ArenaBlock(void* base, uint8_t* data, uint64_t capacity, MemoryLimit* limit,
             ArenaMemAlloc* allocator, const char* name, bool owned)
      : base_(base),
        data_(data),
        capacity_(capacity),
        owned_(owned),
        limit_(limit),
        allocator_(allocator),
        name_(name) {}
  // Takes every field but the count, which starts at 0; other keeps its count
  // and becomes an unowned, empty on-demand header.
  ArenaBlock(ArenaBlock&& other) noexcept;
  ArenaBlock(const ArenaBlock&) = delete;
  ArenaBlock& operator=(const ArenaBlock&) = delete;
  // Every field but the reference count.
  void Swap(ArenaBlock& other) noexcept;

  void* base() const { return base_; }
  uint8_t* data() const { return data_; }
  uint64_t capacity() const { return capacity_; }
  bool owned() const { return owned_; }
  bool onDemand() const { return onDemand_; }
  void SetOnDemand(bool onDemand) { onDemand_ = onDemand; }
  MemoryLimit* limit() const { return limit_; }
  ArenaMemAlloc* allocator() const { return allocator_; }
  const char* name() const { return name_; }

  // Acquire: once the owner sees 0, every releaser is done with the data.
  int64_t References() const { return references_.load(std::memory_order_acquire); }
  bool IsFree() const { return References() == 0; }
  void AddReferences(int64_t count) { references_.fetch_add(count, std::memory_order_relaxed); }
  void DropReferences(int64_t count) { references_.fetch_sub(count, std::memory_order_release); }

 private:
  void* base_;
  uint8_t* data_;
  uint64_t capacity_;
  bool owned_;
  bool onDemand_ = true;
  std::atomic<int64_t> references_{0};
  MemoryLimit* limit_;
  ArenaMemAlloc* allocator_;
  const char* name_;
};
static_assert(sizeof(ArenaBlock) == ArenaBlock::kHeaderSize);

// A new owned, on-demand block of capacity usable bytes charged to limit
// (when given); null when the limit refuses or the allocator fails.
ArenaBlock* AllocArenaBlock(const char* name, MemoryLimit* limit, uint64_t capacity);
// Frees a block without references; a referenced block is fatal.
void FreeArenaBlock(ArenaBlock* block);

// A named set of blocks kept in ascending order of capacity. Used by one
// thread at a time (its owner, or whoever holds the owner's lock); it must
// outlive every span made from its blocks.
class Arena {
 public:
  // Preallocates count blocks of size bytes; those the limit or the
  // allocator refuse are left out.
  Arena(const char* name, MemoryLimit* limit, size_t count, uint64_t size);
  Arena(Arena&& other) noexcept;
  // Clears this arena first (and throws as Clear does).
  Arena& operator=(Arena&& other);
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  // A block still referenced here ends the process (see Clear).
  ~Arena();

  // A new on-demand block, or null.
  ArenaBlock* AddBlock(uint64_t capacity);
  // The free block of greatest capacity, when that is at least minimum.
  ArenaBlock* FindFreeBlock(uint64_t minimum) const;
  // The smallest free block of at least minimum bytes.
  ArenaBlock* FindBestFreeBlock(uint64_t minimum) const;
  // The best free block, else a new block of minimum bytes (second: true);
  // {null, false} when the new block cannot be had.
  std::pair<ArenaBlock*, bool> GetBlock(uint64_t minimum);

  size_t CountUsedBlocks() const;
  // Capacity of referenced blocks over the capacity of all; 0 without any.
  double UsedRatio() const;
  bool IsEmpty() const { return blocks_.empty(); }
  const std::vector<ArenaBlock*>& Blocks() const { return blocks_; }
  const char* name() const { return name_; }

  // Frees every free block; the referenced ones stay, and then this throws
  // std::runtime_error("assert: data leak in arena"): the one exception of
  // the agent, a leak check.
  void Clear();
  // Gives outstanding references 30 seconds to drain, then clears.
  void WaitAndClear();
  // Abandons every block without freeing it (at the end of the process).
  void Forget();
  // Frees the free blocks and keeps the referenced ones; true when none is
  // left. For owners that shed memory without the leak check of Clear.
  bool FreeUnreferenced();
  // Once a second from the arena's owner: after a burst the free blocks are
  // all kept for two calls, then 10 %, 50 %, 80 % and finally all of the
  // excess since the burst are freed, and from the seventh call on every
  // free block; the count starts again once every block is in use. Returns
  // the number of blocks freed.
  size_t ReleaseUnusedGradually();

 private:
  std::vector<ArenaBlock*> blocks_;
  uint32_t releaseStep_ = 0;
  size_t releaseStart_ = 0;
  MemoryLimit* limit_;
  const char* name_;
};

// Bump allocation from one arena block at a time. Confined to its owner's
// thread: spans handed out are counted locally and added to the block's
// count in one atomic operation when the allocator moves on, so a block's
// count is only meaningful once no allocator holds it.
class ArenaAllocator {
 public:
  ArenaAllocator() = default;
  ArenaAllocator(const ArenaAllocator&) = delete;
  ArenaAllocator& operator=(const ArenaAllocator&) = delete;
  ~ArenaAllocator() { Reset(); }

  // Resets, then fills block (holding one reference on it); requestSize is
  // what the owner asks of each new block.
  void Adopt(ArenaBlock* block, uint64_t requestSize);
  // The next length bytes of the current block; the empty span when there is
  // no current block or it is exhausted (then the block is given up and the
  // owner adopts another).
  ArenaSpan Allocate(uint64_t length);
  // length bytes from arena: the current block while they fit, else the last
  // free block large enough, else a new block of blockSize bytes; a request
  // above blockSize that no free block fits gets a block of its own with one
  // reference, and the current block stays.
  // The empty span when no block can be had.
  ArenaSpan AllocateFromArena(Arena& arena, uint64_t length, uint64_t blockSize = 1048576);
  // When the length bytes at start are the last ones handed out from the
  // current block, keeps their first keep bytes and lets the next allocation
  // have the rest; the span that holds them stays as it is. False otherwise.
  bool ShrinkLast(const uint8_t* start, uint64_t length, uint64_t keep);
  // Settles the pending count and lets go of the current block.
  void Reset();
  // Adds the spans handed out since the last flush to their block's count.
  void FlushPending();

  ArenaBlock* CurrentBlock() const { return currentBlock_; }
  uint64_t RequestSize() const { return requestSize_; }

 private:
  ArenaBlock* countedBlock_ = nullptr;
  int64_t pendingCount_ = 0;
  ArenaBlock* currentBlock_ = nullptr;
  uint64_t used_ = 0;
  uint64_t requestSize_ = 0;
  uint64_t capacity_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace Memory
