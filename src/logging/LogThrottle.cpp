#include "logging/LogThrottle.h"

#include "util/TimeBase.h"

uint64_t LogThrottle::Count(uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++pending_;
  if (wrote_ && nowMs - lastLineMs_ < intervalMs_) return 0;
  wrote_ = true;
  lastLineMs_ = nowMs;
  const uint64_t count = pending_;
  pending_ = 0;
  return count;
}

uint64_t LogThrottle::Count() {
  return Count(GetMonotonicMilliseconds64());
}
