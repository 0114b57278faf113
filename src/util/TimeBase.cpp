#include "util/TimeBase.h"

#include <time.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "core/CoreClock.h"
#include "logging/Log.h"

namespace {

constexpr int64_t kMonotonicOffsetSeconds = 946080000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr uint64_t kMicrosecondsPerSecond = 1000000;
constexpr uint64_t kNanosecondsPerMicrosecond = 1000;
constexpr uint64_t kMicrosecondsPerMillisecond = 1000;
constexpr uint32_t kMillisecondsPerSecond = 1000;
constexpr long kNanosecondsPerMs = 1000000;
constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kSecondsPerHour = 3600;
constexpr int64_t kNever = 0;
constexpr int64_t kUnknown = -1;

std::atomic<int64_t> startTime{0};
std::atomic<int64_t> timeBase{0};
std::atomic<MonotonicSecondsSource> monotonicSecondsSource{nullptr};

struct timespec ReadMonotonicClock() {
  struct timespec now;
  if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) ASSERT_FATAL();
  return now;
}

// Days since 1970-01-01 of the local calendar day of a time, counting leap
// years, so that consecutive days always differ by one.
std::optional<int64_t> LocalDayNumber(int64_t seconds) {
  const time_t time = static_cast<time_t>(seconds);
  struct tm local;
  if (localtime_r(&time, &local) == nullptr) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year{local.tm_year + 1900},
                                        std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                        std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
  return std::chrono::sys_days{day}.time_since_epoch().count();
}

}  // namespace

int64_t GetMonotonicSeconds() {
  if (const MonotonicSecondsSource source =
          monotonicSecondsSource.load(std::memory_order_acquire)) {
    return source();
  }
  return GetMonotonicNanoseconds() / kNanosecondsPerSecond + kMonotonicOffsetSeconds;
}

void SetMonotonicSecondsSource(MonotonicSecondsSource source) {
  monotonicSecondsSource.store(source, std::memory_order_release);
}

int64_t GetMonotonicNanoseconds() {
  const struct timespec now = ReadMonotonicClock();
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

uint64_t GetMonotonicMicroseconds() {
  const struct timespec now = ReadMonotonicClock();
  return static_cast<uint64_t>(now.tv_sec) * kMicrosecondsPerSecond +
         static_cast<uint64_t>(now.tv_nsec) / kNanosecondsPerMicrosecond;
}

uint64_t GetMonotonicMilliseconds64() {
  return GetMonotonicMicroseconds() / kMicrosecondsPerMillisecond;
}

uint32_t GetMonotonicMilliseconds() {
  return static_cast<uint32_t>(GetMonotonicMilliseconds64());
}

void CheckMonotonicClock() {
  ReadMonotonicClock();
}

int GetSecondsSinceLocalMidnight() {
  const time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) == nullptr) return 0;
  return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec;
}

void SleepMs(uint32_t milliseconds) {
  const struct timespec duration = {
      static_cast<time_t>(milliseconds / kMillisecondsPerSecond),
      static_cast<long>(milliseconds % kMillisecondsPerSecond) * kNanosecondsPerMs};
  nanosleep(&duration, nullptr);
}

void SetStartTime(int64_t seconds) {
  startTime.store(seconds, std::memory_order_relaxed);
}
int64_t GetStartTime() {
  return startTime.load(std::memory_order_relaxed);
}
void SetTimeBase(int64_t seconds) {
  timeBase.store(seconds, std::memory_order_relaxed);
}
int64_t GetTimeBase() {
  return timeBase.load(std::memory_order_relaxed);
}

int64_t ConvertToWallClock(int64_t monotonicSeconds) {
  if (monotonicSeconds == kNever || monotonicSeconds == kUnknown) return monotonicSeconds;
  return monotonicSeconds - CachedMonotonicSeconds() + CachedWallClockSeconds();
}

int64_t GetSecondsSinceStart() {
  return CachedMonotonicSeconds() - GetStartTime();
}

int64_t TruncateToDay(int64_t seconds) {
  return seconds - seconds % kSecondsPerDay;
}
int64_t TruncateToHour(int64_t seconds) {
  return seconds - seconds % kSecondsPerHour;
}

int32_t GetUtcOffsetSeconds() {
  const time_t now = time(nullptr);
  struct tm broken;
  if (gmtime_r(&now, &broken) == nullptr) return 0;
  broken.tm_isdst = -1;
  const time_t utcReadAsLocal = mktime(&broken);
  if (utcReadAsLocal == static_cast<time_t>(-1)) return 0;
  return static_cast<int32_t>(difftime(now, utcReadAsLocal));
}

bool IsDifferentLocalDay(int64_t first, int64_t second) {
  return LocalDayDifference(first, second) != 0;
}

int32_t LocalDayDifference(int64_t first, int64_t second) {
  const std::optional<int64_t> firstDay = LocalDayNumber(first);
  const std::optional<int64_t> secondDay = LocalDayNumber(second);
  if (!firstDay || !secondDay) return 0;
  return static_cast<int32_t>(*firstDay - *secondDay);
}
