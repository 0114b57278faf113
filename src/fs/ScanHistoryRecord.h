#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class BencEntity;
class BencodedDict;

// What is known about one folder scan: why and where it ran, how it ended and
// what it counted. A value owned by the core thread; while its scan runs the
// scan jobs read the status from other threads (atomic) and add to the
// counters on the core thread.
struct ScanHistoryRecord {
  static constexpr int32_t kCreated = 0;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kFinished = 2;
  static constexpr int32_t kAborted = 3;
  // Only in reports: a running scan held back behind a more urgent one.
  static constexpr int32_t kWaiting = 4;

  // Empty texts, flags clear, status created and a fresh random id.
  ScanHistoryRecord();
  ScanHistoryRecord(const ScanHistoryRecord& other);
  ScanHistoryRecord& operator=(const ScanHistoryRecord& other);

  int32_t GetStatus() const { return status.load(); }
  void SetStatus(int32_t value) { status.store(value); }
  bool IsAborted() const { return GetStatus() == kAborted; }

  // The stored form. Paths at or below base are kept relative to it (the
  // base itself as ""); a running or waiting record stores its duration up
  // to now (nowTick, monotonic seconds).
  void WriteTo(BencodedDict& dict, const std::string& base, int64_t nowTick) const;
  // Missing keys read as empty, false and 0; a record stored while it ran
  // reads back aborted by "shutdown".
  static ScanHistoryRecord ReadFrom(const BencodedDict& dict, const std::string& base);

  std::string root;
  std::string reason;
  std::string abortReason;
  bool user = false;
  bool periodic = false;
  // A hot scan compares what it lists with the tree's versions and reports
  // only what differs.
  bool hot = false;
  std::atomic<int32_t> status{kCreated};
  // Wall-clock seconds; the start tick on the core's monotonic clock.
  int64_t startTime = 0;
  int64_t startTick = 0;
  int64_t duration = 0;
  int64_t files = 0;
  int64_t ignoredFiles = 0;
  int64_t folders = 0;
  int64_t ignoredFolders = 0;
  int64_t failedFolders = 0;
  int64_t streams = 0;
  int64_t size = 0;
  int64_t ignoredSize = 0;
  int64_t sizeIndexed = 0;
  int32_t id = 0;
  uint32_t queuePriority = 0;
  bool hasQueuePriority = false;
};
