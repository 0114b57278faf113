#pragma once

// What a slave transfer job hears of its destination clean-up: the job has
// completed, and the transfer job goes on with its post-download stage.
// Core thread.
class CleanupSlaveTransferJobListener {
 public:
  virtual void OnCleanupSlaveTransferJobDone() = 0;

 protected:
  ~CleanupSlaveTransferJobListener() = default;
};
