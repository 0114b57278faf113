#include "support/HeldScan.h"

#include "core/CoreClock.h"
#include "fs/SyncFilesController.h"

HeldScan::HeldScan(SyncFilesController& controller, bool hot, const std::string& reason, bool user)
    : state_(std::make_shared<SharedScanState>()) {
  ScanHistoryRecord& record = state_->record;
  record.root = controller.GetFolderRootPath();
  record.reason = reason;
  record.periodic = true;
  record.hot = hot;
  record.user = user;
  record.startTick = CachedMonotonicSeconds();
  record.startTime = CachedWallClockSeconds();
  record.SetStatus(ScanHistoryRecord::kRunning);
  state_->finish = [&controller](SharedScanState& ended) { controller.OnScanFinished(ended); };
  controller.liveScans.push_back(state_);
}

void HeldScan::End() {
  if (state_ == nullptr) return;
  state_.reset();
}
