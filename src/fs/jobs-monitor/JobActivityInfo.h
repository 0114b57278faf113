#pragma once

#include <cstdint>
#include <string>

// The fixed table of job activities (1 to 15): the short name used as a key
// in reports and logs, and the human description used in stuck-job messages.
// 0 means no activity and is not in the table. 15 ("detect_stuck") is the
// generic activity that any other activity may replace. Read-only: any
// thread.
class JobActivityInfo {
 public:
  static constexpr int32_t kNone = 0;
  static constexpr int32_t kRunningScript = 5;
  static constexpr int32_t kDetectStuck = 15;
  // Slots per activity in counters indexed by activity number, 0 included.
  static constexpr int32_t kSlotCount = 16;

  struct Record {
    const char* name;
    const char* description;
  };

  // The activity's record; a number not in the table is reported (non-fatal
  // assertion) and gives two empty texts.
  static const Record& Get(int32_t activity);
  static bool Exists(int32_t activity);

  // "<description>: <text>".
  static std::string FormatWithActivity(int32_t activity, const std::string& text);
  // "<path> offset: <offset>": what a job reading or hashing a file is at.
  static std::string FormatPathOffset(const std::string& path, int64_t offset);
};
