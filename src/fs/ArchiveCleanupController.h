#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/FSBridge.h"

class BencStreamWriter;
class BencodedDict;
class DiskIO;
class TransferSettings;

// Deletes the archive folders of transfer-job runs once they have been kept
// long enough. The folders wait in a list sorted by the earliest time each
// may go (kept in sync.dat under "archive_controller"); once a second the
// first one, when due, is deleted by a clean-up job on a disk pool of the
// controller's own, made on the first clean-up and unloaded after five idle
// minutes. A failed clean-up is tried again after archive_cc_retry_interval.
//
// One per process, owned by the core manager, destroyed before the disk I/O
// service closes. Core thread only; its jobs come back to it through the
// core thread's disk I/O completion queue and find it gone after it has been
// destroyed.
class ArchiveCleanupController {
 public:
  struct Request {
    // A clean-up job for this path exists; never saved.
    bool running = false;
    int32_t fs_bridge_id = 0;
    // Wall-clock seconds; the folder is not deleted before.
    int64_t time = 0;
    std::string path;
    uint64_t worker_pool_size = 0;
    // Tells the registrations of one path apart, so that a job started for
    // an earlier one never settles a later one.
    uint64_t generation = 0;
  };

  // What the controller uses of the core manager.
  struct Core {
    // The disk I/O service; null while there is none.
    std::function<std::shared_ptr<DiskIO>()> diskIO;
    // The queue through which jobs complete on the core thread.
    std::function<int32_t()> completionQueueId;
    // sync.dat is to be written at the next save check.
    std::function<void()> markDirty;
    // The storage bridge of a folder to delete; FSBridge::Create with the
    // default options when empty.
    std::function<FSBridge(int32_t kind, const std::string& path)> createBridge;
  };

  static constexpr int64_t kMinimumDelay = 2592000;
  static constexpr int64_t kIdleUnloadSeconds = 300;
  // Deletions a clean-up keeps pending per pool thread.
  static constexpr uint64_t kPendingPerThread = 10;

  ArchiveCleanupController(std::shared_ptr<TransferSettings> settings, Core core);
  ~ArchiveCleanupController();
  ArchiveCleanupController(const ArchiveCleanupController&) = delete;
  ArchiveCleanupController& operator=(const ArchiveCleanupController&) = delete;

  // The global settings node from now on (it is replaced when the settings
  // change as a whole).
  void SetSettings(std::shared_ptr<TransferSettings> settings);

  // The dictionary stored under "archive_controller" (empty when none).
  void Load(const BencodedDict& state);
  // Writes "paths" and the list inside the dictionary the caller opened.
  void Save(BencStreamWriter& writer) const;

  // Registers a folder, replacing an earlier registration of the path.
  // Without exactTime the folder is kept at least 30 days from now.
  void AddPath(int32_t fsBridgeId, const std::string& path, int64_t time, uint64_t workerPoolSize,
               bool exactTime);
  // Once a second.
  void SecondsTick();
  // A clean-up job's result for the registration it was started for.
  void OnCleanupFinished(const std::string& path, uint64_t generation, bool ok);

  const std::vector<Request>& GetRequests() const { return paths_; }
  // The clean-up pool's drive id; -1 while none is loaded.
  int64_t GetDriveId() const { return driveId_; }

 private:
  void UnloadIdleWorkers();
  void SortPaths();
  void StartCleanup(Request& request);
  void ScheduleRetry(Request& request);
  Request* FindRequest(const std::string& path);
  void Append(Request request);

  std::shared_ptr<TransferSettings> settings_;
  std::vector<Request> paths_;
  int64_t driveId_ = -1;
  int64_t lastActivity_ = 0;
  Core core_;
  uint64_t nextGeneration_ = 1;
  // Clean-up jobs that exist; the pool stays while there is one.
  uint32_t liveJobs_ = 0;
  // What the jobs hold to find the controller; reset by the destructor.
  std::shared_ptr<ArchiveCleanupController*> self_;
};
