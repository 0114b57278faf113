/*
 * Holds one relaxed atomic second count that Snapshot overwrites from the cached monotonic clock;
 * readers get 0 until the first Set.
 */
#include "net/DiscoveryClock.h"

#include <atomic>

#include "core/CoreClock.h"

namespace {

std::atomic<int64_t> discoveryClockSeconds{0};

}  // namespace

int64_t DiscoveryClock::Get() {
  return discoveryClockSeconds.load(std::memory_order_relaxed);
}

void DiscoveryClock::Set(int64_t seconds) {
  discoveryClockSeconds.store(seconds, std::memory_order_relaxed);
}

void DiscoveryClock::Snapshot() {
  Set(CachedMonotonicSeconds());
}
