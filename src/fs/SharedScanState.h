#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>

#include "fs/ScanHistoryRecord.h"

// The shared object of one running scan, held by shared pointer from every
// ScanContext of the scan; the files controller keeps only a weak reference.
// When the last holder lets go (the last job of the scan completed or was
// dropped, on the core thread) the finish function runs once with the state,
// then the holder is released. The record's status and the job counts are
// read on disk threads; everything else is the core thread's.
struct SharedScanState {
  using FinishFunction = std::function<void(SharedScanState&)>;

  SharedScanState() = default;
  SharedScanState(const SharedScanState&) = delete;
  SharedScanState& operator=(const SharedScanState&) = delete;
  ~SharedScanState() {
    if (finish) finish(*this);
    holder.reset();
  }

  bool IsAborted() const { return record.IsAborted(); }
  // Jobs stop listing as soon as this holds.
  bool IsRunningInterruptibly() const {
    return record.periodic && !forced && record.GetStatus() == ScanHistoryRecord::kRunning;
  }

  ScanHistoryRecord record;
  // The start on the clock file times are stamped with: a file changed
  // since has an inode change time at or after it.
  timespec startStamp{-1, 0};
  // The scan replaces or precedes scheduled work (its jobs wait for nothing).
  bool forced = false;
  // Folder scan jobs of the scan that exist, and those that began listing.
  std::atomic<int32_t> liveJobs{0};
  std::atomic<int32_t> runningJobs{0};
  // Some file the scan met may hold streams it did not read and apply (a
  // read skipped or failed, a stream not indexed, stream sync off).
  bool streamsMissed = false;
  FinishFunction finish;
  std::shared_ptr<void> holder;
};
