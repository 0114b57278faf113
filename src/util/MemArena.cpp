#include "util/MemArena.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "util/Memory.h"

namespace Memory {

namespace {

constexpr int64_t kRefusalReportSeconds = 5;
constexpr int kDrainRounds = 300;
constexpr auto kDrainPause = std::chrono::milliseconds(100);

class MallocArenaMemAlloc final : public ArenaMemAlloc {
 public:
  constexpr MallocArenaMemAlloc() = default;
  void Free(void* pointer, size_t) override { free(pointer); }
  void* Alloc(size_t size) override { return malloc(size); }
};

constinit MallocArenaMemAlloc gDefaultAllocator;
constinit std::atomic<ArenaMemAlloc*> gCurrentAllocator{&gDefaultAllocator};

constinit std::atomic<BufferSliceReleaser> gBufferSliceReleaser{nullptr};

// Refusals since the last report and the cached monotonic second of that
// report. Whoever moves the report time on writes the report, so two threads
// refusing at once report once.
constinit std::atomic<int32_t> gRefusals{0};
constinit std::atomic<int64_t> gLastRefusalReport{0};

std::mutex& LowMemoryCallbackMutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void()>& LowMemoryCallback() {
  static std::function<void()> callback;
  return callback;
}

void CallLowMemoryCallback() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(LowMemoryCallbackMutex());
    callback = LowMemoryCallback();
  }
  if (callback) callback();
}

void NoteRefusal() {
  gRefusals.fetch_add(1, std::memory_order_relaxed);
  const int64_t now = CachedMonotonicSeconds();
  int64_t last = gLastRefusalReport.load(std::memory_order_relaxed);
  if (!(last + kRefusalReportSeconds < now)) return;
  if (!gLastRefusalReport.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  const int32_t count = gRefusals.exchange(0, std::memory_order_relaxed);
  LogMessage(LogCategory::kMemory, "MEM: Low memory, alloc returns null, count=%d", count);
  CallLowMemoryCallback();
}

uint8_t* AlignUp(uint8_t* pointer, uint64_t alignment) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(pointer);
  return reinterpret_cast<uint8_t*>((value + alignment - 1) & ~(alignment - 1));
}

void ReleaseArenaSlice(uint8_t* data, uint64_t offset) {
  reinterpret_cast<ArenaBlock*>(data - offset)->DropReferences(1);
}

}  // namespace

ArenaSpan& ArenaSpan::operator=(ArenaSpan&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = other.data_;
    word_ = other.word_;
    other.Clear();
  }
  return *this;
}

ArenaSpan ArenaSpan::Copy(size_t length) const {
  if (kind() == kArenaSlice) {
    block()->AddReferences(1);
    return ArenaSpan(data_, word_);
  }
  if (data_ == nullptr) return ArenaSpan();
  void* copy = Memory::Alloc(length);
  if (copy == nullptr) return ArenaSpan();
  if (length > 0) memcpy(copy, data_, length);
  return FromHeap(copy, length);
}

void ArenaSpan::Release() {
  switch (kind()) {
    case kHeap:
      Memory::Free(data_);
      break;
    case kBufferSlice:
      ReleaseBufferSlice(*this);
      return;
    case kBorrowed:
      break;
    case kArenaSlice:
      ReleaseArenaSlice(data_, low());
      break;
  }
  Clear();
}

void SetBufferSliceReleaser(BufferSliceReleaser releaser) {
  gBufferSliceReleaser.store(releaser, std::memory_order_release);
}

void ReleaseBufferSlice(ArenaSpan& span) {
  if (span.kind() != ArenaSpan::kBufferSlice) {
    ASSERT_FAILED();
    return;
  }
  const BufferSliceReleaser releaser = gBufferSliceReleaser.load(std::memory_order_acquire);
  if (releaser == nullptr) {
    ASSERT_FAILED();
  } else {
    const uint64_t offset = span.low() >> 32;
    const uint32_t sliceIndex = static_cast<uint32_t>(span.low());
    releaser(span.data() - offset - ArenaSpan::kBufferHeaderSize, sliceIndex);
  }
  span.Clear();
}

void ReleaseArenaRun(ArenaSpan* spans, size_t count) {
  ArenaBlock* runBlock = nullptr;
  int64_t runLength = 0;
  for (size_t i = 0; i < count; ++i) {
    ArenaSpan& span = spans[i];
    const ArenaSpan::Kind kind = span.kind();
    if (kind == ArenaSpan::kHeap || kind == ArenaSpan::kBufferSlice) ArenaCheckFailed();
    if (kind == ArenaSpan::kArenaSlice) {
      ArenaBlock* block = span.block();
      if (block != runBlock) {
        if (runBlock != nullptr) runBlock->DropReferences(runLength);
        runBlock = block;
        runLength = 0;
      }
      ++runLength;
    }
    // The references go with the run; the span only forgets them.
    span.Clear();
  }
  if (runBlock != nullptr) runBlock->DropReferences(runLength);
}

void ArenaCheckFailed() {
  ASSERT_FATAL();
}

bool MemoryLimit::Charge(uint64_t bytes) {
  if (parent_ != nullptr && !parent_->Charge(bytes)) return false;
  if (bytes <= maxRequest_ && bytes <= static_cast<uint64_t>(INT64_MAX)) {
    const int64_t amount = static_cast<int64_t>(bytes);
    const int64_t used = used_.fetch_add(amount, std::memory_order_relaxed) + amount;
    if (used <= 0 || static_cast<uint64_t>(used) <= maxTotal_) return true;
    used_.fetch_sub(amount, std::memory_order_relaxed);
  }
  NoteRefusal();
  if (parent_ != nullptr) parent_->Release(bytes);
  return false;
}

void MemoryLimit::Release(uint64_t bytes) {
  for (MemoryLimit* node = this; node != nullptr; node = node->parent_) {
    node->used_.fetch_sub(static_cast<int64_t>(bytes), std::memory_order_relaxed);
  }
}

void SetLowMemoryCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(LowMemoryCallbackMutex());
  LowMemoryCallback() = std::move(callback);
}

ArenaMemAlloc& DefaultArenaMemAlloc() {
  return gDefaultAllocator;
}

ArenaMemAlloc& CurrentArenaMemAlloc() {
  return *gCurrentAllocator.load(std::memory_order_acquire);
}

void SetArenaMemAlloc(ArenaMemAlloc& allocator) {
  gCurrentAllocator.store(&allocator, std::memory_order_release);
}

ArenaBlock::ArenaBlock(ArenaBlock&& other) noexcept
    : base_(other.base_),
      data_(other.data_),
      capacity_(other.capacity_),
      owned_(other.owned_),
      onDemand_(other.onDemand_),
      limit_(other.limit_),
      allocator_(other.allocator_),
      name_(other.name_) {
  other.base_ = nullptr;
  other.data_ = nullptr;
  other.capacity_ = 0;
  other.owned_ = false;
  other.onDemand_ = true;
  other.limit_ = nullptr;
  other.allocator_ = nullptr;
  other.name_ = nullptr;
}

void ArenaBlock::Swap(ArenaBlock& other) noexcept {
  std::swap(base_, other.base_);
  std::swap(data_, other.data_);
  std::swap(capacity_, other.capacity_);
  std::swap(owned_, other.owned_);
  std::swap(onDemand_, other.onDemand_);
  std::swap(limit_, other.limit_);
  std::swap(allocator_, other.allocator_);
  std::swap(name_, other.name_);
}

ArenaBlock* AllocArenaBlock(const char* name, MemoryLimit* limit, uint64_t capacity) {
  if (capacity > ArenaBlock::kMaxCapacity) return nullptr;
  const uint64_t total = ArenaBlock::TotalSize(capacity);
  if (limit != nullptr && !limit->Charge(total)) return nullptr;
  ArenaMemAlloc& allocator = CurrentArenaMemAlloc();
  void* base = allocator.Alloc(total);
  if (base == nullptr) {
    if (limit != nullptr) limit->Release(total);
    return nullptr;
  }
  uint8_t* data =
      AlignUp(static_cast<uint8_t*>(base) + ArenaBlock::kHeaderSize, ArenaBlock::kDataAlignment);
  return new (base) ArenaBlock(base, data, capacity, limit, &allocator, name, true);
}

void FreeArenaBlock(ArenaBlock* block) {
  if (block->References() != 0) {
    LogMessage(LogCategory::kMemory, "MEM: arena reference leak found?");
    ASSERT_FATAL();
  }
  if (!block->owned()) return;
  const uint64_t total = ArenaBlock::TotalSize(block->capacity());
  MemoryLimit* limit = block->limit();
  ArenaMemAlloc* allocator = block->allocator();
  void* base = block->base();
  block->~ArenaBlock();
  if (limit != nullptr) limit->Release(total);
  allocator->Free(base, total);
}

Arena::Arena(const char* name, MemoryLimit* limit, size_t count, uint64_t size)
    : limit_(limit), name_(name) {
  blocks_.reserve(std::max<size_t>(count, 16));
  for (size_t i = 0; i < count; ++i) {
    ArenaBlock* block = AllocArenaBlock(name, limit, size);
    if (block == nullptr) continue;
    block->SetOnDemand(false);
    blocks_.push_back(block);
  }
}

Arena::Arena(Arena&& other) noexcept
    : blocks_(std::move(other.blocks_)), limit_(other.limit_), name_(other.name_) {
  other.blocks_.clear();
}

Arena& Arena::operator=(Arena&& other) {
  if (this == &other) return *this;
  Clear();
  blocks_ = std::move(other.blocks_);
  other.blocks_.clear();
  // New blocks must be charged where the taken ones were.
  limit_ = other.limit_;
  name_ = other.name_;
  return *this;
}

Arena::~Arena() {
  Clear();
}

ArenaBlock* Arena::AddBlock(uint64_t capacity) {
  ArenaBlock* block = AllocArenaBlock(name_, limit_, capacity);
  if (block == nullptr) return nullptr;
  if (blocks_.empty() || capacity >= blocks_.back()->capacity()) {
    blocks_.push_back(block);
  } else {
    auto place = std::lower_bound(
        blocks_.begin(), blocks_.end(), capacity,
        [](const ArenaBlock* existing, uint64_t wanted) { return existing->capacity() < wanted; });
    blocks_.insert(place, block);
  }
  return block;
}

ArenaBlock* Arena::FindFreeBlock(uint64_t minimum) const {
  for (auto it = blocks_.rbegin(); it != blocks_.rend() && (*it)->capacity() >= minimum; ++it) {
    if ((*it)->IsFree()) return *it;
  }
  return nullptr;
}

ArenaBlock* Arena::FindBestFreeBlock(uint64_t minimum) const {
  auto it = std::lower_bound(
      blocks_.begin(), blocks_.end(), minimum,
      [](const ArenaBlock* existing, uint64_t wanted) { return existing->capacity() < wanted; });
  for (; it != blocks_.end(); ++it) {
    if ((*it)->IsFree()) return *it;
  }
  return nullptr;
}

std::pair<ArenaBlock*, bool> Arena::GetBlock(uint64_t minimum) {
  if (ArenaBlock* block = FindBestFreeBlock(minimum)) return {block, false};
  ArenaBlock* added = AddBlock(minimum);
  return {added, added != nullptr};
}

size_t Arena::CountUsedBlocks() const {
  return static_cast<size_t>(std::count_if(
      blocks_.begin(), blocks_.end(), [](const ArenaBlock* block) { return !block->IsFree(); }));
}

double Arena::UsedRatio() const {
  uint64_t used = 0;
  uint64_t total = 0;
  for (const ArenaBlock* block : blocks_) {
    total += block->capacity();
    if (!block->IsFree()) used += block->capacity();
  }
  return total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total);
}

bool Arena::FreeUnreferenced() {
  auto kept = std::remove_if(blocks_.begin(), blocks_.end(), [](ArenaBlock* block) {
    if (!block->IsFree()) return false;
    FreeArenaBlock(block);
    return true;
  });
  blocks_.erase(kept, blocks_.end());
  return blocks_.empty();
}

size_t Arena::ReleaseUnusedGradually() {
  // Of the excess since the burst began, the tenths each step keeps.
  static constexpr size_t kKeepTenths[] = {10, 10, 9, 5, 2, 0};
  const size_t total = blocks_.size();
  const size_t used = CountUsedBlocks();
  if (total == used) {
    releaseStep_ = 0;
    return 0;
  }
  const size_t excess = total - used;
  // Signed: once the blocks in use grew past the start, keep goes negative
  // and every free block goes.
  int64_t count = static_cast<int64_t>(excess);
  if (releaseStep_ <= 5) {
    if (releaseStep_ == 0) releaseStart_ = total;
    const int64_t keep = (static_cast<int64_t>(releaseStart_) - static_cast<int64_t>(used)) *
                         static_cast<int64_t>(kKeepTenths[releaseStep_]) / 10;
    ++releaseStep_;
    count = static_cast<int64_t>(excess) - keep;
  }
  if (count == 0) return 0;
  size_t freed = 0;
  auto kept = std::remove_if(blocks_.begin(), blocks_.end(), [&](ArenaBlock* block) {
    if (count == 0 || !block->owned() || !block->IsFree()) return false;
    FreeArenaBlock(block);
    --count;
    ++freed;
    return true;
  });
  blocks_.erase(kept, blocks_.end());
  return freed;
}

void Arena::Clear() {
  const bool empty = FreeUnreferenced();
  blocks_.shrink_to_fit();
  if (!empty) throw std::runtime_error("assert: data leak in arena");
}

void Arena::WaitAndClear() {
  for (int round = 0; round < kDrainRounds; ++round) {
    if (FreeUnreferenced()) return;
    // sleep_for resumes after a signal with the time that is left.
    std::this_thread::sleep_for(kDrainPause);
  }
  Clear();
}

void Arena::Forget() {
  blocks_.clear();
}

void ArenaAllocator::Adopt(ArenaBlock* block, uint64_t requestSize) {
  Reset();
  block->AddReferences(1);
  currentBlock_ = block;
  used_ = 0;
  capacity_ = block->capacity();
  data_ = block->data();
  requestSize_ = requestSize;
}

ArenaSpan ArenaAllocator::Allocate(uint64_t length) {
  if (currentBlock_ == nullptr) return ArenaSpan();
  if (length > capacity_ - used_) {
    Reset();
    return ArenaSpan();
  }
  uint8_t* pointer = data_ + used_;
  if (countedBlock_ == currentBlock_) {
    ++pendingCount_;
  } else {
    FlushPending();
    countedBlock_ = currentBlock_;
    pendingCount_ = 1;
  }
  used_ += length;
  const uint64_t offset =
      static_cast<uint64_t>(pointer - reinterpret_cast<uint8_t*>(currentBlock_));
  return ArenaSpan(pointer, ArenaSpan::MakeWord(ArenaSpan::kArenaSlice, offset));
}

ArenaSpan ArenaAllocator::AllocateFromArena(Arena& arena, uint64_t length, uint64_t blockSize) {
  if (currentBlock_ != nullptr && length <= capacity_ - used_) return Allocate(length);
  // The current block's count is settled first: with spans handed out and
  // one of them released it would read 0 and pass for free.
  FlushPending();
  ArenaBlock* block = arena.FindFreeBlock(length);
  if (block == nullptr && length > blockSize) {
    // A block of its own; the block being cut stays current.
    block = arena.AddBlock(length);
    if (block == nullptr) return ArenaSpan();
    block->AddReferences(1);
    const auto offset = static_cast<uint64_t>(block->data() - reinterpret_cast<uint8_t*>(block));
    return ArenaSpan(block->data(), ArenaSpan::MakeWord(ArenaSpan::kArenaSlice, offset));
  }
  if (block == nullptr) block = arena.AddBlock(blockSize);
  if (block == nullptr) return ArenaSpan();
  Adopt(block, blockSize);
  return Allocate(length);
}

bool ArenaAllocator::ShrinkLast(const uint8_t* start, uint64_t length, uint64_t keep) {
  if (currentBlock_ == nullptr || keep > length) return false;
  const uintptr_t begin = reinterpret_cast<uintptr_t>(data_);
  const uintptr_t at = reinterpret_cast<uintptr_t>(start);
  if (at < begin || at - begin + length != used_) return false;
  used_ = at - begin + keep;
  return true;
}

void ArenaAllocator::FlushPending() {
  if (countedBlock_ != nullptr) countedBlock_->AddReferences(pendingCount_);
  countedBlock_ = nullptr;
  pendingCount_ = 0;
}

void ArenaAllocator::Reset() {
  FlushPending();
  if (currentBlock_ != nullptr) currentBlock_->DropReferences(1);
  currentBlock_ = nullptr;
  used_ = 0;
  requestSize_ = 0;
  capacity_ = 0;
  data_ = nullptr;
}

}  // namespace Memory
