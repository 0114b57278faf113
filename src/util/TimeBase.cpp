#include "util/TimeBase.h"

#include <time.h>

namespace {
constexpr int64_t kMonotonicOffsetSeconds = 946080000;
}

int64_t GetMonotonicSeconds() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const int64_t nanoseconds =
      (static_cast<int64_t>(now.tv_sec) + kMonotonicOffsetSeconds) * 1000000000 + now.tv_nsec;
  return nanoseconds / 1000000000;
}
