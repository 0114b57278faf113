#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "fs/strategy/FilesControllerStrategy.h"
#include "util/ByteVector.h"

// The files controller of one folder, which loads, scans, saves and hashes
// its files. So far what the core manager reads of it: whether its
// initialisation has run, its current strategy, its kind and root path, the
// stop of its work, and what the shutdown waits for (idle, then saved and
// closed). The process counts the living controllers.
// Owned by its transfer (shared), handed to the core manager while it
// unloads. Core thread; the count any thread.
class SyncFilesController : public std::enable_shared_from_this<SyncFilesController> {
 public:
  SyncFilesController();
  ~SyncFilesController();
  SyncFilesController(const SyncFilesController&) = delete;
  SyncFilesController& operator=(const SyncFilesController&) = delete;

  // Controllers alive in the process.
  static int64_t GetLiveCount() { return liveCount_.load(); }

  // Stops the controller's work; later calls find it stopped.
  void Stop() { stopped_ = true; }
  bool IsStopped() const { return stopped_; }

  // No queued or running job and the strategy idle.
  bool IsIdle() const;
  // Saves the changed entries (forced) on the calling thread and closes the
  // folder database; the database is not built yet, so only the close is
  // recorded.
  void SaveAndCloseDb() { dbClosed_ = true; }
  bool IsDbClosed() const { return dbClosed_; }
  // "jobs_count: <queued>/<running>, strategy_idle: <0|1>, refs: <shared owners>".
  std::string GetJobsStatusText() const;

  // The folder's root, where its files are.
  const std::string& GetRootPath() const { return rootPath_; }
  void SetRootPath(std::string path) { rootPath_ = std::move(path); }

  bool initialized = false;
  std::shared_ptr<FilesControllerStrategy> strategy;
  // The kind of folder the controller serves, in the folder mode's numbers
  // (FolderMode): 2 is a virtual folder without storage.
  uint8_t kind = 0;
  // The folder's share id: the controller's tag in log lines.
  ByteVector shareId;
  // The controller's jobs; the job queue that will keep them is not built
  // yet.
  size_t queuedJobs = 0;
  size_t runningJobs = 0;

 private:
  static inline std::atomic<int64_t> liveCount_{0};

  bool stopped_ = false;
  bool dbClosed_ = false;
  std::string rootPath_;
};
