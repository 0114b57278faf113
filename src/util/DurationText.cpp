#include "util/DurationText.h"

#include <algorithm>
#include <climits>
#include <string>

#include "lang/EnglishStrings.h"
#include "lang/LocalizedStrings.h"
#include "util/FormatArgs.h"

namespace {

constexpr int kSecondsFormat = 236;
constexpr int kMinutesFormat = 235;
constexpr int kHoursFormat = 234;
constexpr int kDaysFormat = 233;
constexpr int kWeeksFormat = 237;
constexpr int kYearsFormat = 238;

constexpr int64_t kMinute = 60;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;
constexpr int64_t kWeek = 604800;
constexpr int64_t kYear = 52 * kWeek;
constexpr int64_t kNoDurationFrom = 208 * kWeek;

// The characters after each "%" that is not part of "%%".
std::string Conversions(const char* format) {
  std::string conversions;
  for (const char* c = format; *c != '\0'; ++c) {
    if (*c != '%') continue;
    if (c[1] == '%') {
      ++c;
      continue;
    }
    conversions += c[1];
    if (c[1] == '\0') break;
    ++c;
  }
  return conversions;
}

// The language file comes from outside the program: a translated format
// text must take exactly the arguments of the English one.
const char* DurationFormat(int id) {
  const char* english = EnglishStrings::Key(id).data();
  const char* translated = GetLocalizedString(id);
  return Conversions(translated) == Conversions(english) ? translated : english;
}

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

size_t FormatTwo(char* buffer, size_t size, int id, int64_t value, int64_t unit, int64_t lower) {
  const int64_t rounded = (value + lower / 2) / lower;
  const int64_t perUnit = unit / lower;
  return FormatToBuffer(buffer, size, DurationFormat(id), static_cast<int>(rounded / perUnit),
                        static_cast<int>(rounded % perUnit));
}

}  // namespace

size_t FormatDuration(char* buffer, size_t size, int64_t seconds) {
  if (seconds < kMinute) {
    return FormatToBuffer(buffer, size, DurationFormat(kSecondsFormat), ClampToInt(seconds));
  }
  if (seconds < kHour) {
    return FormatToBuffer(buffer, size, DurationFormat(kMinutesFormat),
                          static_cast<int>(seconds / kMinute), static_cast<int>(seconds % kMinute));
  }
  if (seconds < kDay) return FormatTwo(buffer, size, kHoursFormat, seconds, kHour, kMinute);
  if (seconds < kWeek) return FormatTwo(buffer, size, kDaysFormat, seconds, kDay, kHour);
  if (seconds < kYear) return FormatTwo(buffer, size, kWeeksFormat, seconds, kWeek, kDay);
  if (seconds < kNoDurationFrom) {
    return FormatTwo(buffer, size, kYearsFormat, seconds, kYear, kWeek);
  }
  return FormatToBuffer(buffer, size, "%s", "");
}

char* FormatClockLine(time_t time, const char* text) {
  struct tm local = {};
  localtime_r(&time, &local);
  return FormatToNewString("[%.2d:%.2d:%.2d]  %s", local.tm_hour, local.tm_min, local.tm_sec,
                           text != nullptr ? text : "");
}
