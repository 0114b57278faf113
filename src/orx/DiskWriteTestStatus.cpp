#include "orx/DiskWriteTestStatus.h"

#include <algorithm>
#include <chrono>

int64_t DiskWriteSteadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void DiskWriteTestStatus::Reset() {
  flags_.store(0);
  activeJobs_ = 0;
  stopTime_ = std::numeric_limits<int64_t>::min();
}

void DiskWriteTestStatus::JobFinished() {
  --activeJobs_;
  if (activeJobs_ == 0 && flags_.load() == 0) {
    stopTime_ = DiskWriteSteadyNanos();
    flags_.fetch_or(DWS_COMPLETE);
  }
}

void DiskWriteTestStatus::SetFlag(uint16_t bits) {
  if (flags_.load() == 0) stopTime_ = DiskWriteSteadyNanos();
  flags_.fetch_or(bits);
}

uint64_t DiskWriteTestStatus::TakeBytes(uint64_t wanted) {
  uint64_t left = budget_.load();
  uint64_t granted = 0;
  do {
    granted = std::min(left, wanted);
    if (granted == 0) return 0;
  } while (!budget_.compare_exchange_weak(left, left - granted));
  return granted;
}
