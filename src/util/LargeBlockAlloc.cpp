#include "util/LargeBlockAlloc.h"

#include <algorithm>
#include <cstddef>

#include "logging/Log.h"

namespace {

constexpr size_t kDrainBatch = 32;

// Filled by Init before any worker starts, read-only afterwards.
std::vector<LargeBlockAlloc::Pool>& Registry() {
  static std::vector<LargeBlockAlloc::Pool> pools;
  return pools;
}

constinit thread_local int64_t tPoolIndex = -1;

}  // namespace

bool LargeBlockAlloc::Pool::TryAcquire() {
  bool expected = false;
  return taken_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

bool LargeBlockAlloc::Pool::Contains(const void* pointer) const {
  const auto* bytes = static_cast<const uint8_t*>(pointer);
  return base_ != nullptr && bytes >= base_ && bytes < base_ + size_;
}

bool LargeBlockAlloc::Pool::Free(void* pointer) {
  if (!Contains(pointer)) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  freeList_.push_back(pointer);
  drained_.store(false, std::memory_order_release);
  return true;
}

void LargeBlockAlloc::Pool::Drain() {
  while (!IsDrained()) {
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t taken = std::min(kDrainBatch, freeList_.size());
    freeList_.resize(freeList_.size() - taken);
    if (freeList_.empty()) drained_.store(true, std::memory_order_release);
  }
}

void LargeBlockAlloc::Pool::Release() {
  Drain();
  taken_.exchange(false, std::memory_order_acq_rel);
}

void LargeBlockAlloc::Configure(uint64_t, uint64_t, uint64_t, uint64_t) {
  // The sizes are accepted, but no pools are carved from them.
  if (!Registry().empty()) ASSERT_FATAL();
}

LargeBlockAlloc::Pool& LargeBlockAlloc::AcquirePool(bool wanted) {
  if (!wanted) return EmptyPool();
  std::vector<Pool>& pools = Registry();
  size_t i = 0;
  while (i < pools.size()) {
    if (pools[i].IsTaken()) {
      ++i;
    } else if (pools[i].TryAcquire()) {
      tPoolIndex = static_cast<int64_t>(i);
      return pools[i];
    } else {
      i = 0;  // lost a race: scan again from the start
    }
  }
  LogDebug(LogCategory::kCore | LogCategory::kDetail30, "LBA: No pool available for worker");
  return EmptyPool();
}

bool LargeBlockAlloc::InCallingThreadPool(const void* pointer) {
  if (tPoolIndex < 0) return false;
  return Registry()[static_cast<size_t>(tPoolIndex)].Contains(pointer);
}

LargeBlockAlloc::Pool& LargeBlockAlloc::EmptyPool() {
  static Pool empty(nullptr, 0);
  return empty;
}
