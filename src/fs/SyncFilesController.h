#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fs/strategy/FilesControllerStrategy.h"

// The files controller of one folder, which loads, scans, saves and hashes
// its files. So far what the core manager reads of it: whether its
// initialisation has run, its current strategy, its kind and root path, and
// the stop of its work.
// Owned by its transfer (shared), handed to the core manager while it
// unloads. Core thread.
class SyncFilesController {
 public:
  // Stops the controller's work; later calls find it stopped.
  void Stop() { stopped_ = true; }
  bool IsStopped() const { return stopped_; }

  // The folder's root, where its files are.
  const std::string& GetRootPath() const { return rootPath_; }
  void SetRootPath(std::string path) { rootPath_ = std::move(path); }

  bool initialized = false;
  std::shared_ptr<FilesControllerStrategy> strategy;
  // The kind of folder the controller serves, in the folder mode's numbers
  // (FolderMode): 2 is a virtual folder without storage.
  uint8_t kind = 0;

 private:
  bool stopped_ = false;
  std::string rootPath_;
};
