#include "logging/LogThrottle.h"

#include "util/TimeBase.h"

uint64_t LogThrottle::Count(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
  if (!wrote_ || nowMs - intervalStartMs_ >= intervalMs_) {
    wrote_ = true;
    intervalStartMs_ = nowMs;
    linesInInterval_ = 0;
  } else if (linesInInterval_ >= linesPerInterval_) {
    return 0;
  }
  ++linesInInterval_;
  const uint64_t count = pending_;
  pending_ = 0;
  return count;
}

uint64_t LogThrottle::Count() {
  return Count(GetMonotonicMilliseconds64());
}
