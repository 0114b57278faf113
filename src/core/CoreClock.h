#pragma once

#include <atomic>
#include <cstdint>

// The core's cached clock pair: the monotonic seconds (GetMonotonicSeconds)
// and the wall clock (seconds since 1970) as of the core thread's last change
// of second. Set first by start-up, then refreshed only by the core thread;
// any thread reads them without a lock. 0 before start-up.
namespace CoreClock {

extern std::atomic<int64_t> seconds;
extern std::atomic<int64_t> wallTime;

// Reads both clocks now: the wall clock first, then the monotonic one.
void Update();

// The agent's clock against a tracker's: the cached wall clock minus the
// tracker's reading, 0 until one came. A reading of -1 says nothing and is
// ignored. Core thread writes, any thread reads.
extern std::atomic<int64_t> peerClockOffset;
void RecordPeerClock(int64_t peerTime);

}  // namespace CoreClock

inline int64_t CachedMonotonicSeconds() {
  return CoreClock::seconds.load(std::memory_order_relaxed);
}
inline int64_t CachedWallClockSeconds() {
  return CoreClock::wallTime.load(std::memory_order_relaxed);
}
inline void UpdateCachedClocks() { CoreClock::Update(); }
