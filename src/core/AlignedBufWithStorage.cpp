/*
 * Hands parts of a reference-counted buffer to the network layer without copying. Making a slice
 * takes a reference and stores a callback in a slot, whose index travels in the span. Letting go
 * of it leads through the installed releaser back to the header, which empties the slot, drops the
 * reference and runs the callback.
 */
#include "core/AlignedBufWithStorage.h"

#include <sched.h>

#include <utility>

#include "core/AlignedBuf.h"
#include "core/SharedBufferPool.h"
#include "logging/Log.h"
#include "torrent/RequestIssuer.h"

namespace {

void ReleaseSliceOfBuffer(void* bufferHeader, uint32_t sliceIndex) {
  static_cast<AlignedBufWithStorage*>(bufferHeader)->ReleaseSlice(sliceIndex);
}

// Slices exist only once a buffer does, and buffers only through this
// library's pool, so installing the releaser here comes first.
const bool gSliceReleaserInstalled = [] {
  Memory::SetBufferSliceReleaser(&ReleaseSliceOfBuffer);
  return true;
}();

}  // namespace

AlignedBufWithStorage::SliceLockGuard::SliceLockGuard(std::atomic_flag& flag) : flag_(flag) {
  // Held for a slot search or a vector append only.
  while (flag_.test_and_set(std::memory_order_acquire)) sched_yield();
}

Memory::ArenaSpan AlignedBufWithStorage::AsNetworkBuffer(
    const std::shared_ptr<RequestIssuer>& owner, uint64_t offset, uint64_t length) {
  // The lambda copies the shared pointer, so the issuer stays alive until the slice is let go.
  return AsReportingSlice(offset, [owner, length] { owner->OnBytesReleasedAnyThread(length); });
}

Memory::ArenaSpan AlignedBufWithStorage::AsReportingSlice(uint64_t offset,
                                                          std::function<void()> onRelease) {
  if (offset > Memory::ArenaSpan::kMaxSliceOffset || !onRelease) {
    ASSERT_FAILED();
    return {};
  }
  // Taken only after the checks, so a refused slice leaves no reference to give back.
  refCount_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t index = AddReleaseCallback(std::move(onRelease));
  return Memory::ArenaSpan::FromBufferSlice(Data() + offset, offset, static_cast<uint32_t>(index));
}

uint64_t AlignedBufWithStorage::AddReleaseCallback(std::function<void()> callback) {
  SliceLockGuard guard(sliceLock_);
  // Freed slots are used again: with slots 0 to 2 in the table and slot 1 free, the next slice
  // gets index 1.
  for (size_t index = 0; index < sliceCallbacks_.size(); ++index) {
    if (!sliceCallbacks_[index]) {
      sliceCallbacks_[index] = std::move(callback);
      return index;
    }
  }
  sliceCallbacks_.push_back(std::move(callback));
  return sliceCallbacks_.size() - 1;
}

void AlignedBufWithStorage::ReleaseSlice(uint64_t index) {
  std::function<void()> callback;
  {
    SliceLockGuard guard(sliceLock_);
    if (index < sliceCallbacks_.size()) callback = std::exchange(sliceCallbacks_[index], nullptr);
  }
  // Dropping a reference for a slice that is not there would free the buffer
  // under its other owners.
  if (!callback) {
    ASSERT_FAILED();
    return;
  }
  SharedBufferPool::Release(this);
  // The release above may have freed this header, so from here on only the local callback is used,
  // no member.
  callback();
}

size_t AlignedBufWithStorage::SliceSlotCount() {
  SliceLockGuard guard(sliceLock_);
  return sliceCallbacks_.size();
}

AlignedBuf::NetworkSlice AlignedBuf::AsNetworkBuffer(const AlignedBuf& buffer,
                                                     const std::shared_ptr<RequestIssuer>& owner) {
  NetworkSlice slice;
  slice.length = buffer.size - buffer.offset;
  slice.span = buffer.storage->AsNetworkBuffer(owner, buffer.offset, slice.length);
  slice.data = slice.span.data();
  return slice;
}
