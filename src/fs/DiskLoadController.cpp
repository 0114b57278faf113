#include "fs/DiskLoadController.h"

#include <utility>

#include "core/TransferSettings.h"
#include "logging/Log.h"

namespace {

int32_t ReadMaximum(const TransferSettings& settings) {
  const int32_t maximum = settings.GetInt(TransferSettings::kDiskMaxParallelIo);
  return maximum == 0 ? 1 : maximum;
}

}  // namespace

DiskLoadController::DiskLoadController(const TransferSettings& settings)
    : maximum_(ReadMaximum(settings)) {}

DiskLoadController::~DiskLoadController() {
  if (!IsIdle()) ASSERT_FATAL();
}

void DiskLoadController::RequestQuota(int64_t driveId, Callback callback) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Drive& drive = drives_[driveId];
    // Compared as unsigned numbers: a negative maximum sets no bound.
    if (drive.holders >= static_cast<uint32_t>(maximum_)) {
      drive.waiters.push_back(std::move(callback));
      return;
    }
    ++drive.holders;
  }
  callback(DiskIOQuota(driveId));
}

void DiskLoadController::ReleaseQuota(int64_t driveId) {
  Callback next;
  bool known = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = drives_.find(driveId);
    known = found != drives_.end();
    if (known) {
      Drive& drive = found->second;
      if (drive.waiters.empty()) {
        if (--drive.holders == 0) drives_.erase(found);
        return;
      }
      // The quota passes straight to the oldest waiter; the holders stay.
      next = std::move(drive.waiters.front());
      drive.waiters.pop_front();
    }
  }
  // A release without a quota is reported once the lock is dropped: the log
  // takes locks of its own, which must never nest inside this one.
  if (!known) {
    ASSERT_FAILED();
    return;
  }
  next(DiskIOQuota(driveId));
}

bool DiskLoadController::IsIdle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return drives_.empty();
}
