// The core manager's scheduling of folder scans.

#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "transfer/BaseTransfer.h"

namespace {

constexpr const char* kInitialScanReason = "Initial scan";

}  // namespace

void SyncManager::ScheduleFolderScans() {
  const std::shared_ptr<TransferSettings> settings = runContext_->settings;
  if (settings->GetBool(TransferSettings::kParallelIndexing)) {
    StartDueScans();
  } else {
    ScheduleNextScan();
  }
}

void SyncManager::StartDueScans() {
  const int64_t now = CachedMonotonicSeconds();
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
    if (controller == nullptr || !controller->IsPeriodicScanAllowed()) continue;
    const int64_t due = controller->NextPeriodicScanTime();
    if (controller->GetStorageError(false) == SE_NO_ERROR && !controller->IsPeriodicScanRunning() &&
        !controller->trashScanRunning && due <= now) {
      controller->RequestRescan(false, std::string());
    }
  }
}

void SyncManager::ScheduleNextScan() {
  const int64_t now = CachedMonotonicSeconds();
  const bool forceInitial =
      runContext_->settings->GetBool(TransferSettings::kForceStartInitialIndexing);
  int64_t best = now;
  BaseTransfer* candidate = nullptr;
  // Once set, no periodic scan starts in this second.
  bool hold = false;
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
    if (controller == nullptr || controller->GetStorageError(false) != SE_NO_ERROR ||
        !controller->IsPeriodicScanAllowed()) {
      continue;
    }
    // A scan due in this second starts in it, as with parallel indexing: a
    // folder is scanned at its interval, not a second later.
    const int64_t due = controller->NextPeriodicScanTime();
    if (due <= now && (candidate == nullptr || due < best)) {
      candidate = transfer;
      best = due;
    }
    if (controller->IsPeriodicScanRunning() || controller->trashScanRunning) {
      hold = true;
      continue;
    }
    if (transfer->IsBlockedByInitialIndexing()) {
      controller->RequestRescan(false, kInitialScanReason);
      hold = true;
    }
    if (!controller->IsPeriodicScanRunning() && forceInitial && controller->initialScanPending) {
      controller->RequestRescan(false, kInitialScanReason);
      hold = true;
    }
  }
  if (candidate == nullptr || hold) return;
  if (const std::shared_ptr<SyncFilesController> controller = candidate->filesController) {
    controller->RequestRescan(false, std::string());
  }
}
