#include "util/ThreadTimerClock.h"

#include "core/CoreClock.h"
#include "util/TimeBase.h"

namespace {

constexpr int64_t kNanosecondsPerMillisecond = 1000000;

class SystemThreadTimerClock final : public ThreadTimerClock {
 public:
  int64_t MonotonicMs() const override {
    return GetMonotonicNanoseconds() / kNanosecondsPerMillisecond;
  }
  int64_t CoreSecond() const override { return CachedMonotonicSeconds(); }
  int64_t MonotonicSecond() const override { return GetMonotonicSeconds(); }
};

}  // namespace

const ThreadTimerClock& ThreadTimerClock::System() {
  static const SystemThreadTimerClock clock;
  return clock;
}
