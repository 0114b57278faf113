#include "util/posix/Timestamp.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstring>
#include <mutex>

namespace {

// localtime_r is costly (it may consult the zone file); lines of one second
// share one conversion.
struct PrefixCache {
  int64_t second = -1;
  bool valid = false;
  char text[20];  // "[YYYY-MM-DD hh:mm:ss"
};

thread_local PrefixCache tCache;

void PutDigits(char* out, int value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
}

// localtime_r takes the C library's time-zone lock, and a child process
// inherits that lock held when another thread was converting at the fork, so
// that its first line would wait forever. Conversions here hold this mutex,
// which a fork takes first.
std::mutex& ConversionMutex() {
  static std::mutex* mutex = [] {
    auto* made = new std::mutex();
    pthread_atfork([] { ConversionMutex().lock(); }, [] { ConversionMutex().unlock(); },
                   [] { ConversionMutex().unlock(); });
    return made;
  }();
  return *mutex;
}

// Made before main: a fork while another thread ran this first-use
// initialisation would leave the child waiting on it forever.
[[maybe_unused]] const std::mutex& gConversionMutexMade = ConversionMutex();

bool ConvertSecond(int64_t second, char* text) {
  const time_t seconds = static_cast<time_t>(second);
  struct tm local;
  {
    std::lock_guard<std::mutex> lock(ConversionMutex());
    if (localtime_r(&seconds, &local) == nullptr) return false;
  }
  const int year = local.tm_year + 1900;
  if (year <= 0 || year > 9999) return false;
  text[0] = '[';
  PutDigits(text + 1, year, 4);
  text[5] = '-';
  PutDigits(text + 6, local.tm_mon + 1, 2);
  text[8] = '-';
  PutDigits(text + 9, local.tm_mday, 2);
  text[11] = ' ';
  PutDigits(text + 12, local.tm_hour, 2);
  text[14] = ':';
  PutDigits(text + 15, local.tm_min, 2);
  text[17] = ':';
  PutDigits(text + 18, local.tm_sec, 2);
  return true;
}

}  // namespace

TimeValue GetTimeOfDay() {
  struct timeval now;
  if (gettimeofday(&now, nullptr) != 0) return TimeValue{};
  return TimeValue{now.tv_sec, now.tv_usec};
}

void Timestamp::WriteLogPrefix(const TimeValue& time, char* out) {
  PrefixCache& cache = tCache;
  if (cache.second != time.seconds) {
    cache.second = time.seconds;
    cache.valid = ConvertSecond(time.seconds, cache.text);
  }
  if (!cache.valid) {
    memset(out, '?', kLogPrefixLength);
    return;
  }
  memcpy(out, cache.text, 20);
  out[20] = '.';
  int64_t millis = time.microseconds / 1000;
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  PutDigits(out + 21, static_cast<int>(millis), 3);
  out[24] = ']';
  out[25] = ' ';
}
