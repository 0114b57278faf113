#pragma once

#include <cstdint>

// The two time bases of thread timers. Timers and queues read the time only
// through a clock of this kind: in the agent the process's own clocks
// (System), in a test a clock that moves when the test says so. A clock must
// outlive every timer and queue made with it.
class ThreadTimerClock {
 public:
  virtual ~ThreadTimerClock() = default;

  // Fine timers: milliseconds of the monotonic clock.
  virtual int64_t MonotonicMs() const = 0;
  // Coarse timers: the core second, the monotonic seconds (GetMonotonicSeconds)
  // as the core thread last refreshed them. Coarse timers count in it times
  // 1000, so the two bases differ by the seconds clock's offset and a queue
  // must hold timers of one kind only. Queues run at it.
  virtual int64_t CoreSecond() const = 0;
  // The same seconds read now: coarse timers are armed from it. After a
  // stall (the process stopped, a long pass of the core thread) the core
  // second lags until the thread's next change of second, and a delay
  // counted from it would have run out before the timer was made.
  virtual int64_t MonotonicSecond() const = 0;

  // The process's clocks; safe on any thread, lives as long as the process.
  static const ThreadTimerClock& System();
};
