#include "util/linux/FileTimes.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "util/TimeBase.h"
#include "util/linux/FolderRoots.h"

namespace FileTimes {

namespace {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kNanosecondsPerMs = 1000000;

std::atomic<SetTimesCall> gSetTimesCall{nullptr};

}  // namespace

bool SetTimes(const char* path, int64_t seconds, bool followLink) {
  const timespec times[2] = {{0, UTIME_NOW}, {static_cast<time_t>(seconds), 0}};
  const SetTimesCall call = gSetTimesCall.load(std::memory_order_acquire);
  if (call == nullptr) return FolderRoots::SetTimes(path, times, followLink) == 0;
  return call(AT_FDCWD, path, times, followLink ? 0 : AT_SYMLINK_NOFOLLOW) == 0;
}

bool GetCreationTime(const char* path, FileModTime* creationTime) {
  struct statx info;
  if (statx(AT_FDCWD, path, AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0) return false;
  if ((info.stx_mask & STATX_BTIME) == 0) {
    errno = ENODATA;
    return false;
  }
  creationTime->seconds = info.stx_btime.tv_sec;
  creationTime->nanoseconds = info.stx_btime.tv_nsec;
  return true;
}

timespec GetStampClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

timespec GetPreciseClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void SleepUntilStampClock(const timespec& moment, uint32_t limitMs) {
  const uint64_t deadline = GetMonotonicMilliseconds64() + limitMs;
  for (;;) {
    const timespec now = GetStampClock();
    if (now.tv_sec > moment.tv_sec ||
        (now.tv_sec == moment.tv_sec && now.tv_nsec >= moment.tv_nsec)) {
      return;
    }
    const uint64_t current = GetMonotonicMilliseconds64();
    if (current >= deadline) return;
    // The coarse clock moves once a tick, behind the one sleeps are timed
    // by: sleep to the moment, then look again.
    const int64_t gapMs =
        (static_cast<int64_t>(moment.tv_sec - now.tv_sec) * kNanosecondsPerSecond +
         (moment.tv_nsec - now.tv_nsec)) /
            kNanosecondsPerMs +
        1;
    SleepMs(static_cast<uint32_t>(
        std::min<int64_t>(std::max<int64_t>(gapMs, 1), static_cast<int64_t>(deadline - current))));
  }
}

void SetSetTimesCallForTesting(SetTimesCall call) {
  gSetTimesCall.store(call, std::memory_order_release);
}

}  // namespace FileTimes
