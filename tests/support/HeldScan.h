#pragma once

#include <memory>
#include <string>

#include "fs/SharedScanState.h"

class SyncFilesController;

// A periodic scan of the controller that the test itself holds, in place of
// the scan jobs: running from now, ended (filed by the controller's
// OnScanFinished) when End is called or the object goes. Core thread, or
// the test thread of a controller without one.
class HeldScan {
 public:
  HeldScan(SyncFilesController& controller, bool hot, const std::string& reason = "test",
           bool user = false);
  ~HeldScan() { End(); }
  HeldScan(const HeldScan&) = delete;
  HeldScan& operator=(const HeldScan&) = delete;

  // Ends the scan (a full one starts its trash scan).
  void End();
  SharedScanState& State() { return *state_; }

 private:
  std::shared_ptr<SharedScanState> state_;
};
