#pragma once

#include <atomic>
#include <cstdint>

#include "util/TimeBase.h"

// Busy/idle meter of a thread's loop: the loop marks where each wait begins
// and ends, and the busy fraction of the last second or so is recomputed at
// the first end of a wait after a second has passed. The console shows the
// fraction; the stall watchdog reads the start of the busy stretch.
//
// Threads: BeginIdle and EndIdle on the loop's thread alone; GetLoad and
// GetBusyStart on any thread (atomics, no lock).
class LoadMeter {
 public:
  using Clock = uint64_t (*)();

  // clock gives monotonic microseconds; tests pass their own.
  explicit LoadMeter(Clock clock = GetMonotonicMicroseconds) : clock_(clock) {}
  LoadMeter(const LoadMeter&) = delete;
  LoadMeter& operator=(const LoadMeter&) = delete;

  void BeginIdle();
  void EndIdle();

  // The busy fraction (0 to 1) of the last window; 1 while the current busy
  // stretch has lasted more than a second, so that a loop stuck in one piece
  // of work shows as busy before its window closes; 0 while the current wait
  // has lasted more than a second, and for a meter never used. A wait of more
  // than a second that closes a window of more than two seconds makes that
  // window's figure 0.
  double GetLoad() const;
  // Monotonic microseconds at which the current busy stretch began; 0 while
  // the loop waits.
  uint64_t GetBusyStart() const { return busyStart_.load(std::memory_order_relaxed); }

 private:
  static constexpr uint64_t kWindowMicroseconds = 1000000;

  const Clock clock_;
  std::atomic<uint64_t> idleStart_{0};
  std::atomic<uint64_t> busyStart_{0};
  std::atomic<double> load_{0};
  // The loop thread's own bookkeeping.
  uint64_t windowStart_ = 0;
  uint64_t busyInWindow_ = 0;
};
