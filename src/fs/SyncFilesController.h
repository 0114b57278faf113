#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "fs/FileEntryFSError.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "util/ByteVector.h"

class TransferSettings;

// The files controller of one folder, which loads, scans, saves and hashes
// its files. So far what the core manager reads of it: whether its
// initialisation has run, its current strategy, its kind and root path, the
// stop of its work, its storage errors and the state of its scans, and what
// the shutdown waits for (idle, then saved and closed). The process counts
// the living controllers.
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

  // The cluster role whose folders never scan on their own.
  static constexpr int32_t kClusterRoleWithoutScans = 6;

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

  // The first storage problem of the folder, 0 when its storage is usable:
  // the folder's own (its mutex file, its state), then, unless skipDatabase,
  // its database's. The caller must hold the CoreLock (fatal otherwise).
  SYNC_ERROR GetStorageError(bool skipDatabase) const;

  // Periodic scans run unless the folder's cluster role forbids them, the
  // folder is virtual, folder_rescan_interval is 0 or the folder turned them
  // off; then transfer_job_rescan_enabled decides.
  bool ArePeriodicScansEnabled() const;
  // A requested scan has not ended yet.
  bool IsScanRunning() const { return scanReason_.has_value(); }
  // The core second at which the next periodic scan is due: -1 for none
  // (periodic scans off, or a scan under way), 0 for at once (no full scan
  // has ended yet, or a rescan reason waits), else the last full scan's end
  // plus folder_rescan_interval, or the last scan's end plus
  // folder_rescan_interval_hot when that is earlier and the hot interval is
  // not 0.
  int64_t GetNextScanTime() const;
  // Hands the controller a scan for the reason (empty for a periodic scan)
  // and returns at once. Nothing before the controller is initialised, after
  // it stopped, or while a scan is under way. A folder whose cluster role has
  // no scans must never be asked (fatal).
  void RequestScan(bool user, const std::string& reason);
  // The reason of the scan under way; none when no scan runs.
  const std::optional<std::string>& GetScanReason() const { return scanReason_; }
  // The next periodic scan is due at once and full, for the reason; replaces
  // a reason waiting already.
  void ForceNextPeriodicScan(const std::string& reason);
  // The end of the scan under way, at the current core second: a full scan
  // also settles the initial scan and a waiting rescan reason.
  void OnScanFinished(bool full);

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
  // The folder's settings level, given by its transfer; without one the
  // agent-wide defaults apply.
  std::shared_ptr<TransferSettings> settings;
  // The folder's role in its cluster (0: no cluster).
  int32_t clusterRole = 0;
  // The folder's stored switch of periodic scans.
  bool periodicEnabled = true;
  // The folder's initial scan is still to be done.
  bool initialScanPending = false;
  // A trash scan is queued or running; no periodic scan starts meanwhile.
  bool trashScanRunning = false;
  // What the folder's storage checks found: the folder itself (its mutex
  // file, its state) and its database; 0 for nothing.
  SYNC_ERROR folderStorageError = SE_NO_ERROR;
  SYNC_ERROR databaseError = SE_NO_ERROR;

  // The error value an entry's file-system error record names; the empty
  // value when the folder's storage does not hold its id.
  ErrorInfo GetStoredError(const FileEntryFSError& record) const;
  // The folder's stored error values, which the entries' records name.
  std::shared_ptr<ErrorStorage> errorStorage = std::make_shared<ErrorStorage>();
  // The separator of the folder's paths, for paths users give as text.
  char pathSeparator = '/';

 private:
  const TransferSettings& Settings() const;
  static inline std::atomic<int64_t> liveCount_{0};

  bool stopped_ = false;
  bool dbClosed_ = false;
  std::string rootPath_;
  std::optional<std::string> scanReason_;
  std::optional<std::string> pendingRescanReason_;
  // Core seconds at which the last full scan and the last scan of any kind
  // ended; 0 for never (the core clock never reads 0).
  int64_t lastFullScanEnd_ = 0;
  int64_t lastScanEnd_ = 0;
};
