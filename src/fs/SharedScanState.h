#pragma once

#include <atomic>
#include <cstdint>

#include "fs/ScanHistoryRecord.h"

// The shared object of one running folder scan, held by every ScanContext of
// the scan: its history record and the count of its live folder scan jobs.
// The record's status is read by any thread that holds a context; the count
// is changed by the scan jobs on the core thread.
struct SharedScanState {
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kAborted = 3;

  ScanHistoryRecord record;
  std::atomic<int32_t> liveFolderScanJobs{0};

  bool IsRunning() const { return record.status == kRunning; }
};
