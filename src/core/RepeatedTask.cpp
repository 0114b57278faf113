#include "core/RepeatedTask.h"

#include "core/CoreClock.h"

void Timer<void()>::OnTick() {
  if (!armed_ || CachedMonotonicSeconds() < dueTime_) return;
  armed_ = false;
  // A copy runs: the function may destroy the timer.
  const std::function<void()> function = function_;
  function();
}

RepeatedTask<void()>::RepeatedTask(std::function<void()> function, int64_t periodSeconds)
    : Timer(std::move(function)), period_(periodSeconds) {
  dueTime_ = CachedMonotonicSeconds() + period_;
}

void RepeatedTask<void()>::OnTick() {
  const int64_t now = CachedMonotonicSeconds();
  if (now < dueTime_) return;
  dueTime_ = now + period_;
  // A copy runs: the function may destroy the task.
  const std::function<void()> function = function_;
  function();
}
