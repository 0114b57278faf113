#pragma once

#include <cstdint>

// One folder scan of a files controller's scan history: its status (2 once
// finished), its start on the monotonic clock, and whether files are
// compared with the state the scan recorded. A value; core thread.
struct ScanHistoryRecord {
  static constexpr int32_t kFinished = 2;
  int32_t status = 0;
  int64_t startTime = 0;
  bool compareStates = false;
};
