#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Seconds and microseconds since 1970 (UTC).
struct TimeValue {
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

// The current time of day; on failure the seconds are 0.
TimeValue GetTimeOfDay();

// The fixed text forms of a point in time. Every member is safe from any
// thread. The UTC forms are computed from the seconds alone, without the C
// library's time-zone state or the process locale, so that they are the same
// in every environment.
class Timestamp {
 public:
  static constexpr int kLogPrefixLength = 26;
  // What Parse returns for a text it cannot read.
  static constexpr int64_t kParseFailed = -1;

  enum class FormatKind {
    kHttpDate = 0,         // "Thu, 01 Jan 1970 00:00:00 GMT"
    kIso8601 = 1,          // "1970-01-01T00:00:00.0000000Z"
    kDateStamp = 2,        // "19700101"
    kSigningDateTime = 3,  // "19700101T000000Z"
  };

  enum class ParseKind {
    // "Sun, 06 Nov 1994 08:49:37 GMT": the zone name is read and ignored,
    // the time is taken as UTC.
    kHttpDate = 0,
    // "1994-11-06T08:49:37Z".
    kIso8601 = 1,
  };

  // Writes exactly 26 characters, no NUL: "[YYYY-MM-DD hh:mm:ss.mmm] " in local
  // time. All 26 are '?' when the local time cannot be determined or its year
  // is 0. Safe from any thread (each thread keeps its own cache of the last
  // second it converted).
  static void WriteLogPrefix(const TimeValue& time, char* out);

  // "YYYY-MM-DDThh:mm:ss.mmm" in UTC, milliseconds truncated; the empty text
  // for seconds 0, which stands for no time.
  static std::string ToIsoString(const TimeValue& time);

  // The UTC form of kind for seconds, with English day and month names.
  static std::string Format(int64_t seconds, FormatKind kind);

  // The seconds since 1970 of text, or kParseFailed when text does not match
  // the whole form or names an impossible date or time. Both forms take an
  // optional decimal fraction after the seconds: it is dropped, or with
  // roundUp it carries the result to the next second. Text may come from
  // anywhere: no input makes this call fail other than by its result.
  static int64_t Parse(std::string_view text, ParseKind kind, bool roundUp);
};
