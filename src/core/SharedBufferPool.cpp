#include "core/SharedBufferPool.h"

#include <atomic>
#include <mutex>
#include <new>

#include "logging/Log.h"
#include "util/Memory.h"
#include "util/posix/MmapAlloc.h"

namespace {

// Share of the count seen at step 0 that steps 0 to 5 keep, in tenths; step
// 6 keeps nothing.
constexpr uint64_t kTrimKeepTenths[] = {10, 10, 9, 5, 2, 0};
constexpr uint64_t kLastTrimStep = 6;

struct PoolState {
  std::mutex mutex;
  AlignedBufWithStorage* cache[SharedBufferPool::kCacheSlots] = {};
  // Also read without the mutex (CachedCount).
  std::atomic<uint64_t> count{0};
  uint64_t cachedBytes = 0;
  std::atomic<uint64_t> cacheLimit{SharedBufferPool::kDefaultCacheLimit};
  uint64_t trimStep = 0;
  uint64_t trimBase = 0;
};

// Never destroyed: buffers still cached when the process ends stay mapped.
PoolState& State() {
  static PoolState* state = new PoolState;
  return *state;
}

}  // namespace

AlignedBufWithStorage* SharedBufferPool::Alloc(uint64_t size, uint8_t tag) {
  if (size > kMaxRequest) return nullptr;
  const uint64_t rounded = RoundUp(size);
  const uint64_t needed = rounded + AlignedBufWithStorage::kOverhead;
  if (rounded > kHeapLimit) {
    if (AlignedBufWithStorage* cached = TakeFromCache(needed)) {
      cached->tag_ = tag;
      return cached;
    }
    if (void* mapped = MmapAlloc::TryAlloc(needed)) return Construct(mapped, needed, tag, false);
  }
  void* allocation = Memory::Alloc(needed);
  if (allocation == nullptr) return nullptr;
  return Construct(allocation, needed, tag, true);
}

AlignedBufWithStorage* SharedBufferPool::TakeFromCache(uint64_t needed) {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  state.trimStep = 0;
  const uint64_t count = state.count.load();
  for (uint64_t index = 0; index < count; ++index) {
    AlignedBufWithStorage* buffer = state.cache[index];
    // A buffer serves requests between half of it and all of it.
    if (buffer->allocLength_ < needed || buffer->allocLength_ / 2 > needed) continue;
    state.cache[index] = state.cache[count - 1];
    state.cache[count - 1] = nullptr;
    state.count.fetch_sub(1);
    state.cachedBytes -= buffer->allocLength_;
    return buffer;
  }
  return nullptr;
}

AlignedBufWithStorage* SharedBufferPool::Construct(void* allocation, uint64_t needed, uint8_t tag,
                                                   bool heapAllocated) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(allocation);
  const uintptr_t data = RoundUp(start + Memory::ArenaSpan::kBufferHeaderSize);
  const uintptr_t header = data - Memory::ArenaSpan::kBufferHeaderSize;
  return new (reinterpret_cast<void*>(header)) AlignedBufWithStorage(
      static_cast<uint32_t>(needed), static_cast<uint16_t>(header - start), tag, heapAllocated);
}

void SharedBufferPool::Release(AlignedBufWithStorage* buffer) {
  if (buffer->refCount_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  if (!buffer->IsHeapAllocated() && PutIntoCache(buffer)) return;
  Free(buffer);
}

SharedBufferPool::Ref SharedBufferPool::Share(AlignedBufWithStorage* buffer) {
  buffer->refCount_.fetch_add(1, std::memory_order_relaxed);
  return Ref(buffer);
}

bool SharedBufferPool::PutIntoCache(AlignedBufWithStorage* buffer) {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  const uint64_t count = state.count.load();
  if (state.cachedBytes + buffer->allocLength_ >= state.cacheLimit.load() || count >= kCacheSlots) {
    return false;
  }
  buffer->refCount_.store(1, std::memory_order_relaxed);
  // No slice of it is left: the callbacks' room goes, or a cached buffer
  // (in mapped memory, which no leak check reads) would hold heap memory.
  std::vector<std::function<void()>>().swap(buffer->sliceCallbacks_);
  state.cache[count] = buffer;
  state.count.fetch_add(1);
  state.cachedBytes += buffer->allocLength_;
  return true;
}

void SharedBufferPool::Free(AlignedBufWithStorage* buffer) {
  const bool heapAllocated = buffer->IsHeapAllocated();
  const uint32_t allocLength = buffer->allocLength_;
  void* allocation = reinterpret_cast<uint8_t*>(buffer) - buffer->headerOffset_;
  buffer->~AlignedBufWithStorage();
  if (heapAllocated) {
    Memory::Free(allocation);
  } else {
    MmapAlloc::Instance().Free(allocation, allocLength);
  }
}

void SharedBufferPool::SetCacheLimit(uint64_t bytes) {
  State().cacheLimit.store(bytes);
}

void SharedBufferPool::Trim() {
  PoolState& state = State();
  AlignedBufWithStorage* evicted[kCacheSlots];
  uint64_t evictedCount = 0;
  {
    std::lock_guard lock(state.mutex);
    const uint64_t count = state.count.load();
    if (count == 0) {
      state.trimStep = 0;
      return;
    }
    uint64_t keep = 0;
    if (state.trimStep < kLastTrimStep) {
      if (state.trimStep == 0) state.trimBase = count;
      keep = state.trimBase * kTrimKeepTenths[state.trimStep] / 10;
      ++state.trimStep;
    }
    if (keep >= count) return;
    // Newly cached buffers sit at the end: they go first.
    for (uint64_t index = keep; index < count; ++index) {
      evicted[evictedCount++] = state.cache[index];
      state.cachedBytes -= state.cache[index]->allocLength_;
      state.cache[index] = nullptr;
    }
    state.count.store(keep);
  }
  for (uint64_t index = 0; index < evictedCount; ++index) {
    AlignedBufWithStorage* buffer = evicted[index];
    const int64_t references = buffer->refCount_.exchange(0);
    if (references != 1) {
      // Someone kept a buffer after releasing it: its data is not ours to
      // recycle any more.
      LogMessage(LogCategory::kStandard, "SharedBufferPool: cached buffer %p holds %Ld references",
                 static_cast<void*>(buffer), references);
      ASSERT_FATAL();
    }
    Free(buffer);
  }
}

uint64_t SharedBufferPool::CachedCount() {
  return State().count.load();
}

uint64_t SharedBufferPool::CachedBytes() {
  PoolState& state = State();
  std::lock_guard lock(state.mutex);
  return state.cachedBytes;
}
