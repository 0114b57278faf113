#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "fs/FileEntryFSError.h"
#include "fs/JobInfoTree.h"
#include "fs/SyncFileId.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/PathVector.h"
#include "util/ByteVector.h"

class FileEntryWeakPtr;
class FilesControllerListener;
class JobActivityMonitor;
class RunContext;
class PVInfo;
class ScheduledTreeScanJob;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFileInfo;
class SyncTrashFolder;
class TransferSettings;
struct ShareContext;

// The caller's instructions for one queued job: the drive whose disk pool
// runs its disk step (-1: the controller's drive), at the head of its list,
// start at once (no list, no path lock, no limit), the dispatch mode (0 queue
// and dispatch; 1 queue only; 3 always defer to a later core-thread pass;
// anything else as 0 but never deferred for nesting) and whether the job is
// taken after Shutdown. Copied wherever it is kept.
struct QueueJobParams {
  int64_t diskId = -1;
  bool atFront = false;
  bool runNow = false;
  uint8_t dispatchMode = 0;
  bool runWhenStopped = false;
};

// The files controller of one folder, which loads, scans, saves and hashes
// its files. So far what the core manager reads of it: whether its
// initialisation has run, its current strategy, its kind and root path, the
// stop of its work, its storage errors and the state of its scans, and what
// the shutdown waits for (idle, then saved and closed). The process counts
// the living controllers. What the folder strategies read and change: the
// folder's share, its tree and local files tree, its flags and counts, the
// listener, and the jobs they queue (SyncFilesControllerEntries.cpp). The
// entry-job queue that runs jobs is not built yet: queued jobs wait in a list
// that can be inspected, and saves are counted, not written.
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
  bool IsStopped() const { return stopped_.load(); }

  // Saves the changed entries (forced) on the calling thread and closes the
  // folder database; the database is not built yet, so only the close is
  // recorded.
  void SaveAndCloseDb() { dbClosed_ = true; }
  bool IsDbClosed() const { return dbClosed_; }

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

  // ---- The folder's entries (SyncFilesControllerEntries.cpp)
  // Makes the folder's tree and local files tree over share, both rooted at
  // the root path; a new controller has them over a default share.
  void InitEntryTrees(std::shared_ptr<ShareContext> share, char separator);
  ShareContext& GetShare() const { return *share_; }
  const std::shared_ptr<ShareContext>& GetSharePtr() const { return share_; }
  const std::shared_ptr<FolderKey>& GetFolderKey() const;
  SyncFileEntryTree& GetTree() const { return *tree_; }
  SyncFileEntryTree& GetLocalFilesTree() const { return *localFilesTree_; }
  char GetSeparator() const { return separator_; }
  // The folder's effective settings.
  const TransferSettings& GetSettings() const { return Settings(); }
  bool HasWriteAccess() const;
  // A virtual (placeholder) controller, a mobile-backup controller.
  bool IsVirtualController() const { return virtualController; }
  bool IsMobileBackupController() const { return mobileBackupController; }

  // ---- Strategy choice
  // First configuration: a new strategy installed, then its archive folder
  // made. Load: the same with the stored configuration's archive folder.
  void InstallFirstStrategy();
  void InstallLoadedStrategy(const BencEntity& config);
  // A rebuild after the key's write access, the cluster or the cluster role
  // changed. The folder's own job parameters stay.
  void ChangeStrategy();

  // ---- Entries and their marks
  // The changed entries are written to the folder database at once. The
  // database save is not built yet: saves are counted.
  void SaveFilesNow();
  uint64_t GetSaveCount() const { return saveCount_; }
  void ClearEntryFSErrors(SyncFileEntry* entry);
  void AssignFileId(SyncFileEntry* entry, const SyncFileId& id);
  void EraseEntryFileId(SyncFileEntry* entry);
  void RemoveFileIdFromIndex(const SyncFileId& id);
  // The relative path the file-id index holds for id; null when none.
  const std::string* FindFileIdPath(const SyncFileId& id) const;
  void SetEntryExistsOnDisk(SyncFileEntry* entry, bool present, bool folderFlag);
  void ClearEntryPieces(SyncFileEntry* entry);
  void UpdateEntryFlag(SyncFileEntry* entry, bool selected);
  void UpdateMaxSyncMTime(const SyncFileEntry* entry);
  int64_t GetMaxSyncMTime() const { return maxSyncMTime_; }
  // A local change of a tree entry (fatal without a parent): a new event id
  // (and signature) when this agent may write the folder.
  void StampLocalChange(SyncFileEntry* entry);

  // ---- Lookups
  SyncFileEntry* FindEntry(const std::string& relativePath) const;
  SyncFileEntry* FindEntryByPathVector(const PathVector& path) const;
  SyncFileEntry* FindEntryByComponents(const std::vector<std::string>& components) const;
  // As FindEntryByPathVector; where the tree keeps names on disk, a
  // component that finds no child by name, or one with a name on disk of its
  // own, is looked up by name on disk. Null for an empty path.
  SyncFileEntry* FindEntryByDiskPath(const PathVector& path) const;
  // The tree's root entry; null before the tree exists.
  SyncFileEntry* GetRootEntry() const;
  // absolutePath after the root path and its "/": "" for the root itself,
  // the whole path when the root path is empty. A path outside the folder is
  // reported and given whole.
  std::string GetRelativePath(const std::string& absolutePath) const;

  // ---- Jobs
  void QueueEntryApply(SyncFileEntry* entry, bool forced);
  void QueueFileEntryJob(SyncFileEntry* entry);
  void QueueCheckFileOnFSEvent(const std::string& fullPath);
  const std::vector<std::string>& GetQueuedFSEventChecks() const { return fsEventChecks_; }

  // ---- Questions of the strategies
  bool IsWritable() const;
  uint32_t MakeFileInfoFlags(uint32_t flags) const;
  // 0 when the strategy lets this agent write, else overwrite_changes.
  int32_t GetOverwriteChanges() const;
  bool CheckStrategyFilters(SyncFileEntry* entry, const SyncFileInfo& info);
  bool HasMinimalStateOnDisk(const SyncFileEntry* entry, const SyncFileInfo& info, PVInfo& onDisk,
                             PVInfo& wanted) const;
  bool IsSameVersion(PVInfo disk, PVInfo known) const;
  bool MustOwnerHashFirst(const SyncFileEntry* entry) const;
  bool IsEntryListable(const SyncFileEntry* entry) const;
  bool IsFolderlessStorage() const;
  bool CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                         const std::string& name, bool flag, bool& infoFailed) const;
  // Writes the entry's times and ACLs to path; 0 or the failure (errno set).
  int ApplyFileAttributes(const std::string& path, SyncFileEntry* entry);
  SyncFileEntry* ProcessRename(const std::string& from, const std::string& to,
                               const std::string& text, int64_t value,
                               const FilesControllerStrategy::RenameCallback& callback);
  std::string MakeArchiveEntryPath(const std::string& archivedPath) const;
  void SetPendingScanReason(const std::string& reason) { pendingScanReason = reason; }
  // The folder scanning's part for a folder found by a scan.
  void ScanFoundFolder(SyncFileEntry* folder);
  // The folder path, the native transfer path and the job path (the latter
  // two default to the folder path).
  const std::string& GetNativeTransferPath() const;
  const std::string& GetJobPath() const;

  // ---- The local files tree (read-only folders' local-only entries)
  void ClearLocalFilesTree();
  SyncFileEntry* InsertLocalEntry(const SyncFileEntry& detached);
  void RemoveFromLocalFilesTree(SyncFileEntry* entry);

  bool initialized = false;
  std::shared_ptr<FilesControllerStrategy> strategy;
  // The job parameters the folder's strategies are made with.
  FilesControllerStrategy::JobParams jobParams;
  FilesControllerListener* listener = nullptr;
  // The controller's flags ("selective_sync", "continuous_file_transfer",
  // "initial_periodic").
  bool selectiveSync = false;
  bool continuousFileTransfer = false;
  bool initialPeriodic = false;
  bool virtualController = false;
  bool mobileBackupController = false;
  // The fake-folder probe ran and succeeded (storages without folders).
  bool fakeFoldersProbed = false;
  int32_t diskQueueId = -1;
  bool perJobDiskQueue = false;
  int64_t driveId = -1;
  // The device number of the folder's file system; all bits set on cloud
  // storage and until known.
  uint64_t deviceId = UINT64_MAX;
  std::string nativeTransferPath;
  std::string jobPath;
  std::unique_ptr<SyncTrashFolder> trashFolder;
  std::unique_ptr<ScheduledTreeScanJob> recheckLockedFiles;
  std::unique_ptr<ScheduledTreeScanJob> uncheckInvalidatedFiles;
  // Invalidated entries selected for download, and those waiting to be
  // cleared by the "UncheckInvalidatedFiles" task.
  uint32_t invalidatedFileCount = 0;
  int32_t invalidatedToUncheck = 0;
  std::optional<std::string> pendingScanReason;
  uint32_t entriesWithErrors = 0;
  // The kind of folder the controller serves, in the folder mode's numbers
  // (FolderMode): 2 is a virtual folder without storage.
  uint8_t kind = 0;
  // The folder's share id: the controller's tag in log lines.
  ByteVector shareId;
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

  // ==== Entry-job queue (SyncFilesControllerQueue.cpp) =====================
  // All work on the folder's entries runs as entry jobs through this queue:
  // six waiting lists by queue class (5 served first), one lock per path in
  // the job information tree, at most GetRunningJobsLimit path-locked jobs
  // running, each step inline on the core thread, on the worker pool or on
  // the disk pool of the folder's drive. Threads: core thread under the core
  // lock; QueueJob and QueueJobLater from any thread (other threads are
  // deferred to the core thread, in call order); ReleaseEntryJob from the
  // thread that destroys a job (it takes the core lock).

  // Takes the job in every case: queued, run, handed to a pool or destroyed.
  // A null job only dispatches. activity is the job-activity kind handed to
  // the job when a step leaves the core thread.
  void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
  void QueueEntryJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params = {});
  // function on the core thread in queue order, as a job for the controller
  // alone; keep makes it survive the removals that keep marked jobs.
  void QueueMessage(std::function<void()> function, FCPriority priority, bool keep);
  // diskFunction on the folder's disk pool, then completion on the core
  // thread, as a job for the controller alone named name ("AnonJob").
  void QueueJob(std::function<void()> diskFunction, std::function<void()> completion,
                FCPriority priority, const QueueJobParams& params, const char* name = nullptr);
  // Defers a request to a later core-thread pass. Any thread.
  void QueueJobLater(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params,
                     int32_t activity = 15);
  // One more dispatch on a later core-thread pass.
  void SchedulePump();
  // By the destructor of a prepared job: its lock or run-now place is freed
  // and the next dispatch asked for.
  void ReleaseEntryJob(BaseEntryJob& job);
  // The lock or run-now place alone, for a job that queues itself again.
  void ReleaseJobSlot(BaseEntryJob& job);
  // By the jobs' counting: delta live jobs of a queue class.
  void CountLiveJob(uint8_t queueClass, int32_t delta);

  // Nothing locked, running, waiting or deferred, and the strategy idle.
  bool IsIdle() const;
  // "jobs_count: <locked>/<run now>, strategy_idle: <0|1>, refs: <owners>".
  std::string GetJobsStatusText() const;
  // A job waits in a class above c; for c 0 with none, whether the torrent
  // controller holds the share's idle work back. False above 4.
  bool HasQueuedJobsAbove(FCPriority c) const;
  // Jobs waiting in class c's list.
  uint64_t GetCounter(FCPriority c) const;
  // Ten times disk_worker_pool_size.
  uint64_t GetRunningJobsLimit() const;
  // How many entries a scan may hand over at once for class c: 10000 less
  // the jobs waiting there, at least 10.
  uint64_t GetQueueRoom(FCPriority c) const;
  // Live counted jobs of class c, and of classes above 2 plus the torrent
  // engine's disk jobs in flight. Any thread.
  int32_t GetLiveJobs(FCPriority c) const { return liveJobsByPriority_.at(c).load(); }
  int32_t GetLiveHighPriorityWork() const { return liveHighPriorityWork_.load(); }
  void AddHighPriorityWork(int32_t delta) { liveHighPriorityWork_.fetch_add(delta); }

  // Destroys the waiting jobs and deferred requests; keepMarked keeps the
  // kept ones in their order.
  void RemoveQueuedJobs(bool keepMarked);
  void AbortForPermissionsChange();
  // Stops the queue for good: no job is accepted afterwards unless queued
  // with runWhenStopped; the waiting ones are destroyed, the running ones
  // finish.
  void Shutdown();
  // The job's entry is gone, no longer at its path, or its path has got an
  // entry since a job was made for none.
  bool IsEntryJobOutdated(const FileEntryWeakPtr& entry, const PathVector& path,
                          bool pathJob) const;
  JobInfoTree& GetJobTree() { return jobTree_; }

  // A deferred request, with the parameters it was queued with (the drain
  // queues it with dispatch mode 0); a null job asks for one dispatch.
  struct DeferredJob {
    std::unique_ptr<BaseEntryJob> job;
    QueueJobParams params;
    int32_t activity = 15;
  };
  // The requests waiting for the next drain; read while no other thread
  // queues (tests, inspection).
  const std::vector<DeferredJob>& GetDeferredJobs() const { return deferredJobs_; }
  // Visits the waiting jobs, class 5 first, each list in its order.
  void ForEachWaitingJob(
      const std::function<void(const BaseEntryJob&, const QueueJobParams&)>& visit) const;

  // The process-wide job-tracing switch: every step change and every dropped
  // invalidated job is logged.
  static inline std::atomic<bool> traceJobs{false};

  // Where the queue's steps go: the run context's worker pool and disk pools,
  // the controller's job activity monitor.
  std::shared_ptr<RunContext> runContext;
  std::weak_ptr<JobActivityMonitor> jobActivityMonitor;
  // Live indexing jobs and whether one ever started (BaseIndexingJob).
  std::atomic<int32_t> liveIndexingJobs{0};
  bool indexingStarted = false;
  // Live clean-ups of master transfer jobs; the controller is not idle
  // meanwhile.
  std::atomic<int32_t> liveMasterCleanups{0};
  // ==== End of the entry-job queue ==========================================

  // The error value an entry's file-system error record names, from the
  // share's error storage; the empty value when it does not hold the id.
  ErrorInfo GetStoredError(const FileEntryFSError& record) const;

 private:
  const TransferSettings& Settings() const;
  void InstallStrategy(FilesControllerStrategy::Ptr made);
  static inline std::atomic<int64_t> liveCount_{0};

  std::shared_ptr<ShareContext> share_;

  // ==== Entry-job queue, inner state (SyncFilesControllerQueue.cpp) =========
  using QueuedJob = DeferredJob;
  void DrainDeferredJobs();
  // Starts at most one waiting job.
  void Dispatch();
  void StartJob(QueuedJob queued);
  void LogStep(BaseEntryJob& job, int32_t step) const;
  void HandToDiskPool(QueuedJob& queued);
  void HandToWorkerPool(QueuedJob& queued);
  bool IsSharePrioritized() const;
  // Destroys the waiting jobs (and deferred requests) not kept.
  void DropQueuedJobs(bool keepMarked);

  // Counters first: the jobs destroyed with the lists count themselves out.
  std::array<std::atomic<int32_t>, 6> liveJobsByPriority_{};
  std::atomic<int32_t> liveHighPriorityWork_{0};
  std::atomic<int32_t> queueDepth_{0};
  std::array<std::deque<QueuedJob>, 6> jobQueues_;
  std::set<const BaseEntryJob*> runNowJobs_;
  JobInfoTree jobTree_;
  mutable std::mutex deferredJobsMutex_;
  std::vector<DeferredJob> deferredJobs_;  // under deferredJobsMutex_
  std::vector<DeferredJob> drainBuffer_;   // under deferredJobsMutex_
  bool drainScheduled_ = false;            // under deferredJobsMutex_
  // ==== End of the entry-job queue's inner state ============================
  std::unique_ptr<SyncFileEntryTree> tree_;
  std::unique_ptr<SyncFileEntryTree> localFilesTree_;
  char separator_ = '/';
  uint64_t saveCount_ = 0;
  int64_t maxSyncMTime_ = 0;
  uint64_t nextInode_ = 0;
  std::map<SyncFileId, std::string> fileIds_;
  std::vector<std::string> fsEventChecks_;

  // Set once by Stop or Shutdown; jobs on pool threads read it.
  std::atomic<bool> stopped_{false};
  bool dbClosed_ = false;
  std::string rootPath_;
  std::optional<std::string> scanReason_;
  std::optional<std::string> pendingRescanReason_;
  // Core seconds at which the last full scan and the last scan of any kind
  // ended; 0 for never (the core clock never reads 0).
  int64_t lastFullScanEnd_ = 0;
  int64_t lastScanEnd_ = 0;
};
