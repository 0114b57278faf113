#include "util/posix/Timestamp.h"

#include "logging/Log.h"
#include "util/string/StringUtil.h"

#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <cstdio>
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

constexpr int64_t kSecondsPerDay = 86400;

// Day and month names of the UTC forms are English whatever the locale.
constexpr const char* kDayNames[7] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};
constexpr const char* kMonthNames[12] = {"January",   "February", "March",    "April",
                                         "May",       "June",     "July",     "August",
                                         "September", "October",  "November", "December"};

struct UtcTime {
  int64_t year;
  int month;  // 1 to 12
  int day;    // 1 to 31
  int hour;
  int minute;
  int second;
  int weekday;  // 0 is Sunday
};

// Proleptic Gregorian calendar in plain arithmetic, valid over the whole range
// of int64_t days; gmtime_r would take the C library's time-zone lock.
int64_t DaysFromCivil(int64_t year, int month, int day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t yearOfEra = year - era * 400;
  const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

UtcTime ToUtc(int64_t seconds) {
  int64_t days = seconds / kSecondsPerDay;
  int64_t secondOfDay = seconds % kSecondsPerDay;
  if (secondOfDay < 0) {
    secondOfDay += kSecondsPerDay;
    --days;
  }
  UtcTime utc;
  utc.hour = static_cast<int>(secondOfDay / 3600);
  utc.minute = static_cast<int>(secondOfDay / 60 % 60);
  utc.second = static_cast<int>(secondOfDay % 60);
  // 1970-01-01 was a Thursday.
  utc.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);

  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t dayOfEra = z - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
  utc.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  utc.month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  utc.year = yearOfEra + era * 400 + (utc.month <= 2 ? 1 : 0);
  return utc;
}

bool IsLeapYear(int64_t year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
bool IsAsciiDigit(char c) {
  return c >= '0' && c <= '9';
}

bool EqualsIgnoringCase(std::string_view text, std::string_view name) {
  if (text.size() != name.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((text[i] | 0x20) != (name[i] | 0x20)) return false;
  }
  return true;
}

// Reads a text form left to right; each step fails without moving on a
// mismatch. Whitespace in a form matches any run of spaces, even none.
class FormReader {
 public:
  explicit FormReader(std::string_view text) : text_(text) {}

  bool AtEnd() const { return pos_ == text_.size(); }

  bool Literal(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void Spaces() {
    while (pos_ < text_.size() && IsBlank(text_[pos_])) ++pos_;
  }

  // One to maxDigits decimal digits.
  bool Number(int maxDigits, int* value) {
    int digits = 0;
    int read = 0;
    while (digits < maxDigits && pos_ < text_.size() && IsAsciiDigit(text_[pos_])) {
      read = read * 10 + (text_[pos_++] - '0');
      ++digits;
    }
    *value = read;
    return digits > 0;
  }

  // A name of the table, abbreviated to three letters or in full, in any case.
  template <size_t N>
  bool Name(const char* const (&names)[N], int* index) {
    const std::string_view word = Letters();
    for (size_t i = 0; i < N; ++i) {
      const std::string_view name = names[i];
      if (EqualsIgnoringCase(word, name) || EqualsIgnoringCase(word, name.substr(0, 3))) {
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }

  // hh:mm:ss with an optional decimal fraction of any length.
  bool Time(UtcTime* time, bool* hasFraction) {
    if (!Number(2, &time->hour) || !Literal(':') || !Number(2, &time->minute) || !Literal(':') ||
        !Number(2, &time->second)) {
      return false;
    }
    *hasFraction = false;
    if (!Literal('.')) return true;
    const size_t start = pos_;
    while (pos_ < text_.size() && IsAsciiDigit(text_[pos_])) {
      if (text_[pos_] != '0') *hasFraction = true;
      ++pos_;
    }
    return pos_ > start;
  }

  // A zone name such as "GMT" or "UTC"; its meaning is not used.
  bool ZoneName() {
    const size_t start = pos_;
    while (pos_ < text_.size() && (IsAsciiLetter(text_[pos_]) || IsAsciiDigit(text_[pos_]) ||
                                   text_[pos_] == '+' || text_[pos_] == '-')) {
      ++pos_;
    }
    return pos_ > start;
  }

 private:
  std::string_view Letters() {
    const size_t start = pos_;
    while (pos_ < text_.size() && IsAsciiLetter(text_[pos_])) ++pos_;
    return text_.substr(start, pos_ - start);
  }

  std::string_view text_;
  size_t pos_ = 0;
};

bool ReadHttpDate(FormReader& reader, UtcTime* time, bool* hasFraction) {
  int year = 0;
  if (!reader.Name(kDayNames, &time->weekday) || !reader.Literal(',')) return false;
  reader.Spaces();
  if (!reader.Number(2, &time->day)) return false;
  reader.Spaces();
  if (!reader.Name(kMonthNames, &time->month)) return false;
  time->month += 1;
  reader.Spaces();
  if (!reader.Number(4, &year)) return false;
  time->year = year;
  reader.Spaces();
  if (!reader.Time(time, hasFraction)) return false;
  reader.Spaces();
  return reader.ZoneName() && reader.AtEnd();
}

bool ReadIso8601(FormReader& reader, UtcTime* time, bool* hasFraction) {
  int year = 0;
  if (!reader.Number(4, &year) || !reader.Literal('-') || !reader.Number(2, &time->month) ||
      !reader.Literal('-') || !reader.Number(2, &time->day) || !reader.Literal('T') ||
      !reader.Time(time, hasFraction) || !reader.Literal('Z')) {
    return false;
  }
  time->year = year;
  return reader.AtEnd();
}

bool IsPossible(const UtcTime& time) {
  return time.month >= 1 && time.month <= 12 && time.day >= 1 &&
         time.day <= DaysInMonth(time.year, time.month) && time.hour <= 23 && time.minute <= 59 &&
         time.second <= 59;
}

std::string FromBuffer(const char* buffer, int length) {
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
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

std::string Timestamp::ToIsoString(const TimeValue& time) {
  if (time.seconds == 0) return std::string();
  const UtcTime utc = ToUtc(time.seconds);
  int64_t millis = time.microseconds / 1000;
  if (millis < 0) millis = 0;
  if (millis > 999) millis = 999;
  char buffer[64];
  const int length = snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d",
                              static_cast<long long>(utc.year), utc.month, utc.day, utc.hour,
                              utc.minute, utc.second, static_cast<int>(millis));
  return FromBuffer(buffer, length);
}

std::string Timestamp::Format(int64_t seconds, FormatKind kind) {
  const UtcTime utc = ToUtc(seconds);
  const auto year = static_cast<long long>(utc.year);
  char buffer[64];
  int length = 0;
  switch (kind) {
    case FormatKind::kHttpDate:
      length = snprintf(buffer, sizeof buffer, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                        kDayNames[utc.weekday], utc.day, kMonthNames[utc.month - 1], year, utc.hour,
                        utc.minute, utc.second);
      break;
    case FormatKind::kIso8601:
      length = snprintf(buffer, sizeof buffer, "%04lld-%02d-%02dT%02d:%02d:%02d.0000000Z", year,
                        utc.month, utc.day, utc.hour, utc.minute, utc.second);
      break;
    case FormatKind::kDateStamp:
      length = snprintf(buffer, sizeof buffer, "%04lld%02d%02d", year, utc.month, utc.day);
      break;
    case FormatKind::kSigningDateTime:
      length = snprintf(buffer, sizeof buffer, "%04lld%02d%02dT%02d%02d%02dZ", year, utc.month,
                        utc.day, utc.hour, utc.minute, utc.second);
      break;
    default:
      ASSERT_FATAL();
  }
  return FromBuffer(buffer, length);
}

int64_t Timestamp::Parse(std::string_view text, ParseKind kind, bool roundUp) {
  UtcTime time{};
  bool hasFraction = false;
  FormReader reader(text);
  bool read = false;
  switch (kind) {
    case ParseKind::kHttpDate:
      read = ReadHttpDate(reader, &time, &hasFraction);
      break;
    case ParseKind::kIso8601:
      read = ReadIso8601(reader, &time, &hasFraction);
      break;
    default:
      ASSERT_FATAL();
  }
  if (!read || !IsPossible(time)) return kParseFailed;
  const int64_t seconds = DaysFromCivil(time.year, time.month, time.day) * kSecondsPerDay +
                          time.hour * 3600 + time.minute * 60 + time.second;
  return roundUp && hasFraction ? seconds + 1 : seconds;
}
