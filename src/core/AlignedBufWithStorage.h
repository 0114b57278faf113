#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "util/MemArena.h"

class RequestIssuer;

// The header in front of a shared buffer's page-aligned data: the reference
// count that lets several owners on several threads hold one buffer, and the
// release callbacks of the slices handed to the network layer. Made and freed
// by SharedBufferPool only; the header and the data are one allocation.
//
// Threads: any. The reference count changes atomically; the slice callbacks
// are guarded by the header's own spin lock and run outside it. The other
// fields are written by the pool while it alone holds the buffer.
class AlignedBufWithStorage {
 public:
  static constexpr uint64_t kPageSize = 4096;
  // Alignment slack and room for the header, added to every allocation.
  static constexpr uint64_t kOverhead = kPageSize + Memory::ArenaSpan::kBufferHeaderSize;

  AlignedBufWithStorage(uint32_t allocLength, uint16_t headerOffset, uint8_t tag,
                        bool heapAllocated)
      : allocLength_(allocLength),
        headerOffset_(headerOffset),
        tag_(tag),
        heapAllocated_(heapAllocated ? 1 : 0) {}
  AlignedBufWithStorage(const AlignedBufWithStorage&) = delete;
  AlignedBufWithStorage& operator=(const AlignedBufWithStorage&) = delete;

  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this + 1); }

  // A slice of length bytes at offset in the data, handed to the network
  // layer without copying. The slice holds a reference to the buffer; when
  // the network layer lets go of it, owner is told the length was sent
  // (RequestIssuer::OnBytesReleasedAnyThread) on the releasing thread. An
  // offset above Memory::ArenaSpan::kMaxSliceOffset cannot be carried by a
  // slice: reported, and the span is empty.
  Memory::ArenaSpan AsNetworkBuffer(const std::shared_ptr<RequestIssuer>& owner, uint64_t offset,
                                    uint64_t length);
  // A slice at offset in the data that runs onRelease (not empty) on the
  // thread that lets go of it, after its reference to the buffer went.
  // Empty, and reported, past Memory::ArenaSpan::kMaxSliceOffset.
  Memory::ArenaSpan AsReportingSlice(uint64_t offset, std::function<void()> onRelease);
  // The buffer a slice of one lies in.
  static AlignedBufWithStorage* OfSlice(const Memory::ArenaSpan& slice) {
    return reinterpret_cast<AlignedBufWithStorage*>(slice.data() - (slice.low() >> 32) -
                                                    Memory::ArenaSpan::kBufferHeaderSize);
  }
  // Stores callback in the first free slot; returns the slot's index.
  uint64_t AddReleaseCallback(std::function<void()> callback);
  // Frees the slot, drops the slice's reference, then runs its callback. A
  // slot without a callback (a slice released twice) is reported and
  // changes nothing.
  void ReleaseSlice(uint64_t index);

  int64_t RefCount() const { return refCount_.load(std::memory_order_acquire); }
  uint32_t AllocLength() const { return allocLength_; }
  uint8_t Tag() const { return tag_; }
  // The piece cache's pin flag (1 pinned, 0 not), read and written on the
  // core thread only while the buffer is shared.
  void SetTag(uint8_t tag) { tag_ = tag; }
  bool IsHeapAllocated() const { return heapAllocated_ != 0; }
  // Slots of the slice table, free ones included.
  size_t SliceSlotCount();

 private:
  friend class SharedBufferPool;

  // Guards sliceCallbacks_. glibc's mutex does not fit the header's room.
  class SliceLockGuard {
   public:
    explicit SliceLockGuard(std::atomic_flag& flag);
    ~SliceLockGuard() { flag_.clear(std::memory_order_release); }
    SliceLockGuard(const SliceLockGuard&) = delete;
    SliceLockGuard& operator=(const SliceLockGuard&) = delete;

   private:
    std::atomic_flag& flag_;
  };

  // Owners, slices handed out, and the pool's cache.
  std::atomic<int64_t> refCount_{1};
  // The whole allocation: the page-rounded capacity plus kOverhead.
  uint32_t allocLength_;
  // From the start of the allocation to this header.
  uint16_t headerOffset_;
  // The piece cache pins a run of pieces with 1; 0 otherwise.
  uint8_t tag_;
  uint8_t heapAllocated_;
  std::atomic_flag sliceLock_;
  // An empty function is a free slot; a slot's index is its slice's number.
  std::vector<std::function<void()>> sliceCallbacks_;
};

// Slices find their header by this size alone.
static_assert(sizeof(AlignedBufWithStorage) == Memory::ArenaSpan::kBufferHeaderSize);
