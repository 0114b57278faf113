#pragma once

#include <cstdint>

// Seconds and microseconds since 1970 (UTC).
struct TimeValue {
  int64_t seconds = 0;
  int64_t microseconds = 0;
};

// The current time of day; on failure the seconds are 0.
TimeValue GetTimeOfDay();

class Timestamp {
 public:
  static constexpr int kLogPrefixLength = 26;

  // Writes exactly 26 characters, no NUL: "[YYYY-MM-DD hh:mm:ss.mmm] " in local
  // time. All 26 are '?' when the local time cannot be determined or its year
  // is 0. Safe from any thread (each thread keeps its own cache of the last
  // second it converted).
  static void WriteLogPrefix(const TimeValue& time, char* out);
};
