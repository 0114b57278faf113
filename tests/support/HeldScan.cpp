#include "support/HeldScan.h"

#include "fs/SyncFilesController.h"

HeldScan::HeldScan(SyncFilesController& controller, bool hot, const std::string& reason, bool user)
    : state_(controller.StartPeriodicScanState(controller.GetFolderRootPath(), reason, hot, user)) {}

void HeldScan::End() {
  if (state_ == nullptr) return;
  state_.reset();
}
