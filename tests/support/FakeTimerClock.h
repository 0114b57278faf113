#pragma once

#include <atomic>
#include <cstdint>

#include "util/ThreadTimerClock.h"

// A thread timer clock that moves only when the test moves it. Atomic, so
// that a queue's own thread may read it while the test's thread moves it.
// The core second follows the monotonic second unless the test holds it, as
// a stopped core thread leaves it behind.
class FakeTimerClock final : public ThreadTimerClock {
 public:
  int64_t MonotonicMs() const override { return ms_.load(); }
  int64_t CoreSecond() const override { return coreSecond_.load(); }
  int64_t MonotonicSecond() const override { return second_.load(); }

  void AdvanceMs(int64_t ms) { ms_ += ms; }
  void AdvanceSeconds(int64_t seconds) {
    AdvanceSecondsHeld(seconds);
    RefreshCoreSecond();
  }
  // The monotonic second moves on, the core second stays until refreshed.
  void AdvanceSecondsHeld(int64_t seconds) { second_ += seconds; }
  void RefreshCoreSecond() { coreSecond_.store(second_.load()); }

 private:
  // Far from 0, as the real clocks are, so that no due time is 0 by chance.
  std::atomic<int64_t> ms_{5000000};
  std::atomic<int64_t> second_{946090000};
  std::atomic<int64_t> coreSecond_{946090000};
};
