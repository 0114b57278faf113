#pragma once

#include <cstdint>
#include <functional>

#include "util/ThreadTimerClock.h"

// A function called on the thread that owns the ThreadTimerQueue the timer
// was added to: once when its due time comes, then every period if it has
// one. The creator holds the timer by shared pointer (std::make_shared) and
// that reference alone: the queue keeps only a weak one, so releasing the
// creator's reference cancels the timer. Two kinds: FineThreadTimer counts in
// monotonic milliseconds, CoarseThreadTimer in whole core seconds (kept as
// milliseconds).
//
// Threads: the owning thread of its queue schedules it, changes it and fires
// it; the last reference may be dropped on any thread.
class ThreadTimer {
 public:
  using Callback = std::function<void()>;

  virtual ~ThreadTimer() = default;
  ThreadTimer(const ThreadTimer&) = delete;
  ThreadTimer& operator=(const ThreadTimer&) = delete;

  // Arms the timer that many seconds after the monotonic second now; coarse
  // timers only (a fatal assertion on any other).
  virtual void ScheduleInSeconds(int64_t seconds);
  // Arms the timer that many milliseconds after the monotonic time now; fine
  // timers only (a fatal assertion on any other).
  virtual void ScheduleInMs(int64_t milliseconds);

  // Replaces the callback. From inside the running callback, the new one
  // serves from the next firing and the running one is destroyed when it
  // returns.
  void SetCallback(Callback callback);
  // Arms the timer at now + delay, in the timer's own base.
  void SetDue(int64_t delay, int64_t now);
  // When armed and due at now: rearms it for now + period (a one-shot timer
  // goes idle), then calls the callback. The callback may rearm, replace or
  // release its own timer; the caller keeps the timer alive through the call
  // (a queue holds a strong reference while it fires one). A timer without a
  // callback at that point is a programming error (fatal assertion).
  void FireIfDue(int64_t now);

  // The time of the next firing in the timer's base; 0 while idle.
  int64_t Due() const { return due_; }
  int64_t Period() const { return period_; }
  // The first delay given at construction, in the timer's base.
  int64_t FirstDelay() const { return firstDelay_; }

 protected:
  ThreadTimer(Callback callback, int64_t firstDelay, int64_t period, int64_t now,
              const ThreadTimerClock& clock);

  const ThreadTimerClock& clock_;

 private:
  Callback callback_;
  int64_t due_;
  int64_t period_;
  int64_t firstDelay_;
  // Set by SetCallback, so that a firing knows whether its callback was
  // replaced while it ran.
  bool callbackReplaced_ = false;
};

// Delays and periods in milliseconds of the monotonic clock; due from the
// moment it is made.
class FineThreadTimer final : public ThreadTimer {
 public:
  FineThreadTimer(Callback callback, int64_t firstDelayMs, int64_t periodMs,
                  const ThreadTimerClock& clock = ThreadTimerClock::System());
  // Without a callback: SetCallback gives it one before it comes due.
  FineThreadTimer(int64_t firstDelayMs, int64_t periodMs,
                  const ThreadTimerClock& clock = ThreadTimerClock::System());

  void ScheduleInMs(int64_t milliseconds) override;
};

// Delays and periods in whole seconds of the core second; due from the
// moment it is made (the monotonic second then, not the core second, which
// may lag).
class CoarseThreadTimer final : public ThreadTimer {
 public:
  CoarseThreadTimer(Callback callback, int64_t firstDelaySeconds, int64_t periodSeconds,
                    const ThreadTimerClock& clock = ThreadTimerClock::System());
  // Without a callback: SetCallback gives it one before it comes due.
  CoarseThreadTimer(int64_t firstDelaySeconds, int64_t periodSeconds,
                    const ThreadTimerClock& clock = ThreadTimerClock::System());

  void ScheduleInSeconds(int64_t seconds) override;
};
