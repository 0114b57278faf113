#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "fs/FileEntryFSError.h"
#include "fs/SyncFileId.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/PathVector.h"
#include "util/ByteVector.h"

class FilesControllerListener;
class PVInfo;
class ScheduledTreeScanJob;
class SyncFileEntry;
class SyncFileEntryTree;
class SyncFileInfo;
class SyncTrashFolder;
class TransferSettings;
struct ShareContext;

// The caller's instructions for one queued job: the disk-queue hint (-1: the
// controller's drive), a flag, the dispatch mode (3: always defer to the
// pending-job list) and whether the job is taken during shutdown.
struct QueueJobParams {
  int64_t diskHint = -1;
  uint8_t flag = 0;
  uint8_t dispatchMode = 0;
  uint8_t acceptedDuringShutdown = 0;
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
  void QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params);
  void QueueEntryJob(std::unique_ptr<BaseEntryJob> job, const QueueJobParams& params = {});
  void QueueEntryApply(SyncFileEntry* entry, bool forced);
  void QueueFileEntryJob(SyncFileEntry* entry);
  void QueueFunction(std::function<void()> function, int32_t value, bool flag);
  void QueueCheckFileOnFSEvent(const std::string& fullPath);
  struct QueuedJob {
    int32_t activity;
    std::unique_ptr<BaseEntryJob> job;
    QueueJobParams params;
  };
  const std::vector<QueuedJob>& GetQueuedJobs() const { return jobList_; }
  std::vector<QueuedJob> TakeQueuedJobs() { return std::move(jobList_); }
  const std::vector<std::string>& GetQueuedFSEventChecks() const { return fsEventChecks_; }
  // Runs the queued functions on the calling (core) thread.
  void RunQueuedFunctions();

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

  // The error value an entry's file-system error record names, from the
  // share's error storage; the empty value when it does not hold the id.
  ErrorInfo GetStoredError(const FileEntryFSError& record) const;

 private:
  const TransferSettings& Settings() const;
  void InstallStrategy(FilesControllerStrategy::Ptr made);
  static inline std::atomic<int64_t> liveCount_{0};

  std::shared_ptr<ShareContext> share_;
  std::unique_ptr<SyncFileEntryTree> tree_;
  std::unique_ptr<SyncFileEntryTree> localFilesTree_;
  char separator_ = '/';
  uint64_t saveCount_ = 0;
  int64_t maxSyncMTime_ = 0;
  uint64_t nextInode_ = 0;
  std::map<SyncFileId, std::string> fileIds_;
  std::vector<QueuedJob> jobList_;
  std::vector<std::function<void()>> functions_;
  std::vector<std::string> fsEventChecks_;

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
