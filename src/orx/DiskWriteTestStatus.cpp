#include "orx/DiskWriteTestStatus.h"

#include <algorithm>
#include <chrono>

#include "util/FormatArgs.h"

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

void DiskWriteTestStatus::SetByteBudget(uint64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  budget_ = bytes;
}

uint64_t DiskWriteTestStatus::GetByteBudget() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return budget_;
}

void DiskWriteTestStatus::GuardFreeSpace(FreeSpace freeSpace, uint64_t total, uint64_t reserve,
                                         int32_t writers) {
  std::lock_guard<std::mutex> lock(mutex_);
  freeSpace_ = std::move(freeSpace);
  total_ = total;
  reserve_ = reserve;
  slack_ = kBlockSlackPerWriter * static_cast<uint64_t>(std::max(writers, 1));
  granted_ = 0;
  spaceStopText_.clear();
}

uint64_t DiskWriteTestStatus::ReadHeadroom(uint64_t wanted) {
  const int64_t available = freeSpace_();
  // Unreadable free space counts as none: the test must not guess.
  const uint64_t free = available > 0 ? static_cast<uint64_t>(available) : 0;
  const uint64_t kept = reserve_ + slack_ + inFlight_;
  if (free > kept) return std::min(free - kept, std::max(wanted, kSpaceCheckBytes));
  FormatString(spaceStopText_,
               "Stopped disk write test since storage ran out of space, total: %Z, available: %Z, "
               "reserve: %Z",
               total_, free, reserve_);
  return 0;
}

uint64_t DiskWriteTestStatus::TakeBytes(uint64_t wanted) {
  std::lock_guard<std::mutex> lock(mutex_);
  uint64_t granted = std::min(budget_, wanted);
  if (granted == 0) return 0;
  if (freeSpace_) {
    if (!spaceStopText_.empty()) return 0;
    if (granted_ < granted) granted_ = ReadHeadroom(granted);
    granted = std::min(granted, granted_);
    if (granted == 0) return 0;
    granted_ -= granted;
  }
  budget_ -= granted;
  inFlight_ += granted;
  return granted;
}

void DiskWriteTestStatus::BytesWritten(uint64_t taken, uint64_t written) {
  std::lock_guard<std::mutex> lock(mutex_);
  inFlight_ -= taken;
  if (written < taken) {
    budget_ += taken - written;
    if (freeSpace_) granted_ += taken - written;
  }
}

std::string DiskWriteTestStatus::SpaceStopText() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return spaceStopText_;
}
