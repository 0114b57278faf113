#include "util/ThreadTimer.h"

#include <utility>

#include "logging/Log.h"

namespace {

constexpr int64_t kMsPerSecond = 1000;

}  // namespace

ThreadTimer::ThreadTimer(Callback callback, int64_t firstDelay, int64_t period, int64_t now,
                         const ThreadTimerClock& clock)
    : clock_(clock),
      callback_(std::move(callback)),
      due_(firstDelay + now),
      period_(period),
      firstDelay_(firstDelay) {}

void ThreadTimer::ScheduleInSeconds(int64_t) {
  ASSERT_FATAL();
}

void ThreadTimer::ScheduleInMs(int64_t) {
  ASSERT_FATAL();
}

void ThreadTimer::SetCallback(Callback callback) {
  callback_ = std::move(callback);
  callbackReplaced_ = true;
}

void ThreadTimer::SetDue(int64_t delay, int64_t now) {
  due_ = delay + now;
}

void ThreadTimer::FireIfDue(int64_t now) {
  if (due_ == 0 || now < due_) return;
  due_ = period_ != 0 ? now + period_ : 0;
  if (!callback_) ASSERT_FATAL();
  // The callback runs from a local so that it may replace itself through
  // SetCallback without destroying the function object that is running.
  Callback running = std::exchange(callback_, Callback());
  callbackReplaced_ = false;
  running();
  if (!callbackReplaced_) callback_ = std::move(running);
}

FineThreadTimer::FineThreadTimer(Callback callback, int64_t firstDelayMs, int64_t periodMs,
                                 const ThreadTimerClock& clock)
    : ThreadTimer(std::move(callback), firstDelayMs, periodMs, clock.MonotonicMs(), clock) {}

FineThreadTimer::FineThreadTimer(int64_t firstDelayMs, int64_t periodMs,
                                 const ThreadTimerClock& clock)
    : FineThreadTimer(Callback(), firstDelayMs, periodMs, clock) {}

void FineThreadTimer::ScheduleInMs(int64_t milliseconds) {
  SetDue(milliseconds, clock_.MonotonicMs());
}

CoarseThreadTimer::CoarseThreadTimer(Callback callback, int64_t firstDelaySeconds,
                                     int64_t periodSeconds, const ThreadTimerClock& clock)
    : ThreadTimer(std::move(callback), firstDelaySeconds * kMsPerSecond,
                  periodSeconds * kMsPerSecond, clock.MonotonicSecond() * kMsPerSecond, clock) {}

CoarseThreadTimer::CoarseThreadTimer(int64_t firstDelaySeconds, int64_t periodSeconds,
                                     const ThreadTimerClock& clock)
    : CoarseThreadTimer(Callback(), firstDelaySeconds, periodSeconds, clock) {}

void CoarseThreadTimer::ScheduleInSeconds(int64_t seconds) {
  SetDue(seconds * kMsPerSecond, clock_.MonotonicSecond() * kMsPerSecond);
}
