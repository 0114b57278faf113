#pragma once

#include <memory>

#include "fs/strategy/FilesControllerStrategy.h"

// The files controller of one folder, which loads, scans, saves and hashes
// its files. So far what the core manager reads of it: whether its
// initialisation has run, its current strategy, and the stop of its work.
// Owned by its transfer (shared), handed to the core manager while it
// unloads. Core thread.
class SyncFilesController {
 public:
  // Stops the controller's work; later calls find it stopped.
  void Stop() { stopped_ = true; }
  bool IsStopped() const { return stopped_; }

  bool initialized = false;
  std::shared_ptr<FilesControllerStrategy> strategy;

 private:
  bool stopped_ = false;
};
