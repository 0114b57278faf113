/*
 * Each value is its own relaxed atomic, so a reader that loads both clocks during Update can pair
 * the new wall time with the previous monotonic second.
 */
#include "core/CoreClock.h"

#include <ctime>

#include "util/TimeBase.h"

namespace CoreClock {

std::atomic<int64_t> seconds{0};
std::atomic<int64_t> wallTime{0};
std::atomic<int64_t> peerClockOffset{0};

void Update() {
  wallTime.store(static_cast<int64_t>(time(nullptr)), std::memory_order_relaxed);
  seconds.store(GetMonotonicSeconds(), std::memory_order_relaxed);
}

void RecordPeerClock(int64_t peerTime) {
  if (peerTime == -1) return;
  // Positive when the agent is ahead: 1000 cached against 990 gives 10.
  peerClockOffset.store(wallTime.load(std::memory_order_relaxed) - peerTime,
                        std::memory_order_relaxed);
}

}  // namespace CoreClock
