#pragma once

#include <cstdint>
#include <span>
#include <string>

// The fixed table of job activities (1 to 15): the name used as a key in the
// local API report, the description shown in the console report, in stuck-job
// messages and as a job's default text, and the formats of an activity's
// details. 0 means no activity and is not in the table. 15 ("detect_stuck")
// is the generic activity that any other activity may replace. Built at
// compile time and never changed: any thread, without a lock.
class JobActivityInfo {
 public:
  static constexpr int32_t kNone = 0;
  static constexpr int32_t kRescanning = 1;
  static constexpr int32_t kDeduplication = 2;
  static constexpr int32_t kMergingTree = 3;
  static constexpr int32_t kRunningScript = 5;
  static constexpr int32_t kHashing = 6;
  static constexpr int32_t kReadFromDisk = 7;
  static constexpr int32_t kWriteToDisk = 8;
  static constexpr int32_t kTransferring = 9;
  static constexpr int32_t kResourceUsage = 10;
  static constexpr int32_t kFileAttributes = 11;
  static constexpr int32_t kArchiving = 12;
  static constexpr int32_t kLoading = 13;
  static constexpr int32_t kMessageThread = 14;
  static constexpr int32_t kDetectStuck = 15;
  // Slots per activity in counters indexed by activity number, 0 included.
  static constexpr int32_t kSlotCount = 16;

  struct Record {
    int32_t activity;
    const char* name;
    const char* description;
    // The activity's own format of a description: a text and a 64-bit
    // number; null for the path-and-offset form.
    const char* descriptionFormat;
    // The activity's own format of a pending amount (64-bit); null for
    // "pending: <n>".
    const char* pendingFormat;
  };

  // The activity's record; a number not in the table is reported (non-fatal
  // assertion) and gives a record with empty texts.
  static const Record& Get(int32_t activity);
  static bool Exists(int32_t activity);
  // Activities 1 to 15, in number order.
  static std::span<const Record> GetTable();

  // The text alone for offset 0, else "<text> offset: <offset>". Jobs that
  // read, hash or write files describe themselves with it.
  static std::string FormatPathOffset(const std::string& text, int64_t offset);
  // The activity's description format with the text and the value when it
  // has one (a script job passes the seconds it has run), else
  // FormatPathOffset.
  static std::string FormatDescription(int32_t activity, const std::string& text, int64_t value);
  // "<description>: <text>".
  static std::string FormatWithActivity(int32_t activity, const std::string& text);
  // "-" for 0; else the activity's pending format with the amount, or
  // "pending: <amount>".
  static std::string FormatPendingDetail(int32_t activity, int64_t amount);
};
