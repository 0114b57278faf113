#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/PatternListCallback.h"
#include "core/PeerID.h"
#include "core/ScheduledBaseCoTask.h"
#include "core/StreamWhiteList.h"
#include "core/SyncError.h"
#include "core/SyncIgnoreList.h"
#include "core/TransferSettings.h"
#include "fs/DiskStampIndex.h"
#include "fs/EntryRetryBackoff.h"
#include "fs/FileEntryFSError.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/JobInfoTree.h"
#include "fs/ScanContext.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/SyncFileId.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/PathVector.h"
#include "logging/LogThrottle.h"
#include "scale/SameStorageCheckRequest.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class BaseFileEntryError;
class BaseTorrentFile;
class PartialPiecesStore;
class BencodedDict;
class BencStreamWriter;
class DiskIO;
class DownloadQueueSorting;
class ErrorHandler;
class FileEntryWeakPtr;
class FolderKey;
class FSProbesController;
class SyncFolderScanner;
class FilesControllerListener;
class TrafficStatListener;
class JobActivityMonitor;
class PatternList;
class RunContext;
class PVInfo;
class FixFSErrorJob;
class ForceFullIndexingJob;
class GatewayCache;
class RecheckLockedFilesJob;
class SaveFileEntriesJob;
class ScanTreeForFSEventsJob;
class ScheduledJob;
template <class T>
class ScheduledTreeScanJob;
struct SharedScanState;
class SyncDb;
class SyncFileEntry;
class SyncFileEntryTree;
class OtimeReservation;
class PreviousJobRunContext;
class SyncFileInfo;
class SyncHandle;
class SyncMutexFile;
class SyncPeer;
class SockAddr;
class SyncTrashFolder;
class SyncTrashFolderKey;
class TorrentController;
class TorrentLoginRequisites;
class TransferSize;
struct FSEvent;
struct FSEventCheckParams;
struct NewEntryRecord;
struct ScanContext;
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

// The files controller of one folder: its entry tree, database, storage
// context, strategy and jobs, reporting every change to its transfer through
// its listener (FilesControllerListener, never null: the shared stub until
// the transfer gives its own). Made by Create for the folder's kind (fc_type)
// and held by its transfer by shared pointer; the process keeps a list of the
// living controllers in creation order. What the core manager reads of it:
// whether its initialisation has run, its current strategy, its kind and root
// path, the stop of its work, its storage errors and the state of its scans,
// and what the shutdown waits for (idle, then saved and closed). What the
// folder strategies read and change is in SyncFilesControllerEntries.cpp.
// Core thread, or under the CoreLock; the live count any thread.
class SyncFilesController : public std::enable_shared_from_this<SyncFilesController>,
                            public PatternListCallback,
                            private TransferSettings::CallbackListener {
 public:
  // A controller of the kind fc_type names: 0 and 1 the plain controller, 2
  // and 3 the virtual one, which takes the share; any other kind none, and
  // the share stays with the caller.
  static std::shared_ptr<SyncFilesController> Create(
      const std::shared_ptr<TransferSettings>& settings, std::shared_ptr<ShareContext>&& share,
      uint8_t fcType);
  // settings null: the agent-wide settings; share null: a share of its own
  // with an error storage. Registers the controller in the process-wide list.
  SyncFilesController(std::shared_ptr<TransferSettings> settings,
                      std::shared_ptr<ShareContext> share);
  SyncFilesController() : SyncFilesController(nullptr, nullptr) {}
  SyncFilesController(const SyncFilesController&) = delete;
  SyncFilesController& operator=(const SyncFilesController&) = delete;

  // Controllers alive in the process.
  static int64_t GetLiveCount() { return liveCount_.load(); }
  // The living controllers in creation order; the caller holds the CoreLock.
  static const std::vector<SyncFilesController*>& GetControllers();

  // Cluster roles of the share context: none, the leader, a follower, and
  // the role whose folders never scan on their own.
  static constexpr int32_t kNoClusterRole = 0;
  static constexpr int32_t kClusterLeaderRole = 1;
  static constexpr int32_t kClusterFollowerRole = 5;
  static constexpr int32_t kClusterRoleWithoutScans = 6;

  // ---- The virtual operations, in the order of their slots. Those whose
  // work comes with later parts of the controller do nothing yet and answer
  // as the stub listener would: false, empty, unchanged.
  void OnPatternListUpdated(PatternList* list) override;
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                 const TransferSettings::BaseVal* oldValue) override;
  virtual void NotifyEntryChanged(SyncFileEntry* entry);
  virtual void NotifyFileChanged(const std::string& path, bool changed);
  // A path whose entry job failed goes back to the folder scanner, which
  // debounces it; without one it is checked again once its back-off has
  // passed (OnTransferTick posts it), never at once, and until then no new
  // entry job is made for it. A success of its job clears the back-off.
  void RepostFailedEntry(const std::string& path);
  // A path whose file was gone when its entry job looked: true when the
  // caller checks it again now (its first such failure since its last
  // success: a file replaced under the job is there again), else it waits
  // its back-off as RepostFailedEntry's.
  bool RetryVanishedEntryNow(const std::string& path);
  void ClearEntryRetry(const std::string& path) { entryRetries_.Clear(path); }
  const EntryRetryBackoff& GetEntryRetries() const { return entryRetries_; }
  virtual void StartFolderNotify();
  virtual void StopFolderNotify();
  virtual bool InitDb();
  virtual bool LoadDb(const BencodedDict& config);
  virtual bool InitPrefsFolder(const BencodedDict& config);
  // A new folder's mutex file, when transfer_job_mutex_lock is on.
  virtual void InitMutexFile(uint64_t value);
  // The same for a folder with a stored configuration, which restores its
  // marks from config.
  virtual void LoadMutexFile(const BencodedDict& config);
  virtual void InitIgnoreList();
  virtual void LoadIgnoreList(const BencodedDict& config);
  virtual void InitIgnoreListDefaults(bool create);
  virtual void InitStreamWhiteList();
  virtual void LoadStreamWhiteList(const BencodedDict& config);
  virtual void ApplyStreamWhiteList();
  // Between the database and the lists during initialisation.
  virtual void ListsLoadedHook() {}
  // Settles the periodic-scan flags (restored: a folder from its stored
  // configuration) and answers whether periodic scans may run.
  virtual bool UpdatePeriodicScan(bool restored);
  // Reads the root's information (not on cloud storage), then adjusts the
  // settings to the storage.
  virtual void UpdateRootInfo(const std::string& path);
  virtual void SetRootFileInfo(const SyncFileInfo& info);
  // The drive whose disk pool runs the folder's disk jobs: a pool of its own
  // when disk_worker_per_job is on, the agent's storage drive (-2) when the
  // listener asks for it, else the drive of GetDiskPath(). Nothing for an
  // empty disk path.
  virtual void SelectDiskDrive();
  // Takes path's separator for the trees.
  virtual void UpdatePathSeparator(const std::string& path);
  virtual void SetupShareContext(const std::string& path);
  // Forces, read-only and without change notices, the boolean settings the
  // storage cannot honour; the descendants of the settings node lose their
  // own values of them.
  virtual void AdjustSettingsToStorage();
  virtual void LoadScanHistory(const BencodedDict& config);
  virtual void QueueScanFolderJob(const std::string& path, const ScanContext& context,
                                  const QueueJobParams& params);
  virtual void QueueScanFolderJob(SyncFileEntry* entry, const std::string& path,
                                  const ScanContext& context, const QueueJobParams& params);
  virtual void QueueNewEntryJob(const FSEvent& event, uint32_t entryType,
                                const ScanContext& context);
  virtual void QueueReadStreamsJob(const FSEvent& event, const ScanContext& context);
  virtual void QueueFullIndexCheck(SyncFileEntry* entry);
  // Makes the twelve scheduled tasks (SyncFilesControllerSave.cpp).
  virtual void InitTasks();
  virtual void WriteConfig(BencStreamWriter& writer);
  // The previous run's file hashes stay in use.
  virtual bool RetainsFileHashes() const { return false; }
  // Saves once more when a database is open, then leaves the list of
  // living controllers.
  virtual ~SyncFilesController();
  // Configuration by the transfer, once, right after Create: LoadConfig
  // from the folder's stored state (its "fc" dictionary, or the dictionary
  // itself), which hands over to SetupNewFolder when that names no
  // database. Both install the listener (the stub for null), the disk I/O
  // service and the folder state, then start the initialisation.
  struct InitParams;
  virtual void SetupNewFolder(const InitParams& params, uint64_t value,
                              FilesControllerListener* listener, std::shared_ptr<DiskIO> diskIO,
                              std::weak_ptr<ErrorHandler> folderState,
                              std::shared_ptr<void> initGuard);
  virtual void LoadConfig(const InitParams& params, const BencodedDict& config,
                          FilesControllerListener* listener, std::shared_ptr<DiskIO> diskIO,
                          std::weak_ptr<ErrorHandler> folderState, std::shared_ptr<void> initGuard,
                          bool async);
  virtual BencEntity GetConfig();
  virtual void SaveConfig(BencStreamWriter& writer);
  // Entries a merge found newer on mergePeer (detached copies, consumed);
  // address is for the log. Dropped, with a log line, before the controller
  // is initialised or once it stopped.
  virtual void OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>> files,
                                 const std::shared_ptr<SyncPeer>& mergePeer,
                                 const SockAddr& address);
  // The merge with the reference peer has ended.
  virtual void OnMergeFinished();
  virtual SyncFileEntry* FindEntryByPath(const std::string& path) const;
  virtual std::string MakeRelativePath(const std::string& path) const;
  // path after the root path and one separator, without a copy: empty for
  // the root itself, the whole path when the root path is empty. A path
  // outside the folder is reported and given whole.
  virtual std::string_view RelativePathView(std::string_view path) const;
  // The root path, the separator and relative, the separator always put in.
  virtual std::string MakeAbsolutePath(std::string_view relative) const;
  virtual const std::string& GetFolderRootPath() const { return rootPath_; }
  // The path whose storage takes the folder's disk work.
  virtual const std::string& GetDiskPath() const { return rootPath_; }
  // Only the virtual kind takes a path for its disk work (fatal here).
  virtual void SetPathForDiskIO(const std::string& path);
  // The path the tree's root stands for.
  virtual const std::string& GetTreeRootPath() const { return rootPath_; }
  virtual bool IsPeriodicScanRunning() const;
  // False for the cluster role without scans; else transfer_job_rescan_enabled
  // while folder_rescan_interval is not 0 and the folder's own switch is on.
  virtual bool IsPeriodicScanAllowed() const;
  // Conflict names (SyncFilesControllerConflict.cpp): the conflict form of
  // name with its attempt number; limitLength fits it to the storage's
  // longest file name, keeping the marker and extension.
  virtual std::string MakeConflictName(const std::string& name, uint32_t number,
                                       bool limitLength) const;
  // Gives entry (a job's working copy, or the tree entry itself) and
  // treeEntry a free name on disk; false when conflict names are off, the
  // storage could not be asked, or no free name turned up within
  // kMaxConflictNameAttempts (the entry then carries ERROR_CONFLICT_FILENAME).
  // Core thread, or a thread that holds the CoreLock.
  virtual bool SetConflictName(SyncFileEntry* entry, SyncFileEntry* treeEntry);
  // SetConflictName for the copy a job works from on a disk thread, before
  // anything is written for an entry that has nothing on disk yet: the
  // storage is asked on the calling thread, while the tree is read and live
  // (resolved there) changed on the core thread, which the caller waits for.
  // False as SetConflictName is, or when the core thread no longer runs work.
  bool FixFSConflictName(SyncFileEntry& copy, const FileEntryWeakPtr& live);
  // path is taken on a storage that ignores letter case; infoFailed is set
  // when the storage could not be asked.
  virtual bool CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                                 const std::string& name, bool changed, bool& infoFailed) const;
  // Another created entry of treeEntry's folder already uses name on disk.
  virtual bool CheckTreeDuplicates(SyncFileEntry* treeEntry, const SyncFileEntry* entry,
                                   const std::string& path, const std::string& name, bool changed,
                                   bool& abort);
  struct AlternateName {
    std::string name;
    // 8 when the path under that name would pass the storage's limits.
    uint32_t problem = 0;
  };
  virtual AlternateName MakeAlternateName(const SyncFileEntry* entry) const;
  // Selects the entry (a folder with its subtree) for download through the
  // strategy; pathOnDisk is for the virtual kind only, which downloads into
  // that absolute path, and is never taken here.
  virtual bool SelectFileForDownload(SyncFileEntry* entry, bool alwaysSelected,
                                     const std::string& pathOnDisk);
  virtual bool IsVirtualKind() const { return false; }
  virtual bool IsMobileBackup() const { return false; }
  virtual void OnFileInfoForEntry(FSEvent& event, const SyncFileInfo* complement, bool allowRename,
                                  const std::string& complementPath, const ScanContext& context);
  // Slot 62 is QueueJob, declared with the jobs below.
  virtual void RequestRescan(bool user, const std::string& reason);
  virtual void ScheduleRescan(bool user, const std::string& reason,
                              const std::shared_ptr<void>& holder);
  // path relative to the folder root: empty forces a periodic scan, else a
  // scan of that path alone starts at once.
  virtual void ForceScan(const std::string& path, const std::string& reason);
  // Only the virtual kind adds files by absolute path (fatal here).
  // path on disk (absolute) under the tree path treePath (empty: the tree
  // root).
  virtual void AddFile(const std::string& path, const std::string& treePath);
  // The job's commit: nothing here (the virtual kind keeps one).
  virtual void CreateCommitEntry(int64_t /*expiration*/, const BencEntity& /*command*/,
                                 const BencEntity& /*completeCommand*/) {}
  // The initialisation job's last step on the core thread: installs the
  // loaded tree. False when the controller is shutting down.
  virtual bool CompleteInit(bool initialized, std::unique_ptr<SyncFileEntryTree> tree, bool remap,
                            bool markDirty, const std::list<SyncFileEntry*>& entries);
  // The folder's cluster role went from oldRole to newRole
  // (SyncFilesControllerStrategyChange.cpp).
  virtual void OnClusterRoleChanged(int32_t oldRole, int32_t newRole,
                                    const std::optional<PeerID>& previousLeader,
                                    const std::optional<PeerID>& newLeader);

  // ---- Queries and settings of the controller
  // The stored configuration's error: the database's (unless skipDatabase),
  // then the mutex file's, then the folder state's storage error; 0 before
  // the controller is initialised. The caller must hold the CoreLock (fatal
  // otherwise).
  SYNC_ERROR GetStorageError(bool skipDatabase) const;
  // Whether the folder's root is still the directory held when the folder
  // was set up; when the path names another now (or nothing), the folder
  // stops with a storage error instead of reaching whatever it names, until
  // the path names the held root again. Core thread.
  bool CheckRootIdentity();
  // New cloud credentials were stored: a folder whose storage check failed
  // checks again at once rather than at its next interval, so that a folder
  // given its credentials after it started starts without that wait.
  void OnCloudCredentialsChanged();
  // The listener never is null: null installs the shared stub.
  void SetListener(FilesControllerListener* listener);
  // A reference peer holds the entry whole: the flag is set and saved, and
  // the strategy told.
  void SetHasRemoteCopy(SyncFileEntry* entry);
  FilesControllerListener& GetListener() const { return *listener_; }
  // The listener's side that counts what the folder's torrents move, when
  // it has one (the folder's transfer does).
  TrafficStatListener* TrafficListener() const;
  void SetContinuousFileTransfer(bool flag) { continuousFileTransfer = flag; }
  // Whether entry's version of a path wins over other's. The folder merge,
  // the acceptance of a peer's entry and the apply job all order versions
  // by this one rule; a continuous folder orders one owner's versions by
  // event id first, so that a change keeps its place whatever modification
  // time it carries (a file renamed over another keeps the source's). Two
  // orders left a version the merge took refused by the job, for good.
  bool IsNewerVersion(const SyncFileEntry& entry, const SyncFileEntry& other) const;
  // The share's POSIX ACL mode when the bridge keeps ACLs, else 0.
  uint32_t GetPosixAclMode() const;
  // follow_symlinks, and then the bridge's say.
  bool ShouldFollowSymlinks() const;
  // The listing options of a scan: 0x2 and 0x4 added while the first
  // periodic scan of a new folder has not finished.
  uint32_t MakeDirectoryEnumOptions(uint32_t options) const;
  // fs_mtime_resolution unless -1; else the probed resolution, else 0.
  int64_t GetMtimeResolution() const;
  bool HasMutexFileError() const;
  // "." and the share id's last two bytes as four upper-case hex digits.
  std::string GetMutexFileSuffix() const;
  std::shared_ptr<SyncMutexFile> CreateMutexFile(const std::shared_ptr<TransferSettings>& settings,
                                                 const std::string& rootPath, uint64_t mutexValue,
                                                 uint64_t value,
                                                 const std::weak_ptr<ErrorHandler>& state,
                                                 bool flag1, bool flag2);
  // The later of the tree's latest entry time and the key's sign time.
  int64_t GetTreeTimestamp() const;
  // The later of the last full scan's and the last scan's end.
  int64_t GetLatestScanEndTime() const { return std::max(lastFullScanEnd_, lastScanEnd_); }
  // The drive of the database: the folder's when the database lies in the
  // preferences folder, else the agent's storage drive (-2).
  int64_t GetDbDriveId() const { return dbLocateInPrefsFolder ? driveId : -2; }
  void StartFolderNotifyIfAllowed();
  void StopFolderNotifyIfStarted();
  // Placeholders do not exist on this platform.
  bool QueryStrategyFlag() const { return false; }
  // New empty entry, local files and merge trees.
  void ResetTrees();
  // Binds the share to path, which becomes the root path in the storage's
  // native form, and takes its separator.
  void SetRootPath(std::string path);
  // Under the CoreLock: the scheduled tasks, then the settings listener.
  void RegisterTasks();
  // Data a scan or new-entry job moved on the storage (written 0 or 1).
  void RecordDiskTraffic(uint64_t bytes, uint32_t written);
  uint64_t GetBytesRead() const { return bytesRead_.load(); }
  // File entries created but not on disk: their count and total size.
  std::pair<uint64_t, uint64_t> CountCreatedFilesNotOnDisk() const;
  bool IsUserPeriodicScanRunning() const;
  // The merge tree: remote entries that cannot be inserted yet.
  SyncFileEntryTree* GetMergeTree() const { return mergeTree_.get(); }

  // Stops the controller's work: Shutdown. A stopped controller must still
  // become idle (its queued jobs go) and be let go by its scanner, so that an
  // unload can save it and end.
  void Stop();
  bool IsStopped() const { return stopped_.load(); }

  // Whether CloseDb has run.
  bool IsDbClosed() const { return dbClosed_; }

  // ==== Folder scans and scan history (SyncFilesControllerScan.cpp) ========
  // Periodic scans walk the whole folder when due (full) or only its
  // recently changed folders (hot); forced path scans walk one path at
  // once. Each scan is a tree of ScanFolderJobs sharing one SharedScanState;
  // when the last of them lets go of it, OnScanFinished files its record.
  // Core thread.

  // When the next periodic scan is due in core seconds: -1 for none
  // (periodic scans off, or one running), 0 for at once.
  int64_t NextPeriodicScanTime() const;
  // The next periodic scan is due at once, full, with this reason; replaces
  // a reason waiting already.
  void ForceNextPeriodicScan(const std::string& reason) { pendingRescanReason = reason; }
  // Starts a periodic scan (posted by ScheduleRescan). A scheduled request
  // while a periodic scan runs is dropped and leaves a waiting reason in
  // place; a user's request aborts the running scan.
  void RunPeriodicScan(bool user, const std::string& reason, const std::shared_ptr<void>& holder);
  // The shared state of a periodic scan that starts now, registered as live:
  // its record runs, and its end files the record (OnScanFinished).
  std::shared_ptr<SharedScanState> StartPeriodicScanState(const std::string& root,
                                                          const std::string& reason, bool hot,
                                                          bool user);
  // The finish function of every scan state made here.
  void OnScanFinished(SharedScanState& state);
  void StartTrashScan();
  void OnTrashScanFinished(int64_t startTick);
  void DisablePeriodicScan();
  // The history, newest first, followed by the live scans in start order.
  std::vector<ScanHistoryRecord> GetScanHistory() const;
  // The list stored under "scan_history" in the folder configuration; the
  // configuration's writer calls this.
  void WriteScanHistory(BencodedDict& config) const;
  // A change of scanner_min_file_age or scanner_max_file_age.
  void OnScannerSettingsChanged(const TransferSettings::BaseVal* newValue,
                                const TransferSettings::BaseVal* oldValue);
  // The unused-files space check after a trash scan: asks the strategy to
  // free what lies above the low watermark once the high one is passed.
  void CheckUnusedFilesSpace(uint64_t usedBytes);
  // Whether an entry of that modification time may be taken or removed by a
  // scan: its age (now - mtime) lies within scanner_min_file_age and
  // scanner_max_file_age (0: no bound).
  bool IsWithinScannerAgeWindow(int64_t mtime) const;
  // A relative path a forced scan may take: no empty, ".", ".." or absolute
  // component, and inside the folder root once links are resolved.
  bool IsScannablePath(const std::string& relative) const;
  // By ScanFolderJob: the sub-folder scan of a listed folder.
  void ScanSubFolder(SyncFileEntry* entry, const std::string& path, const ScanContext& context);

  // What a listing found for one child name of a folder.
  struct ListedChild {
    FileEntryWeakPtr entryRef;
    // Found on the storage by this listing.
    bool seen = false;
  };
  using ListingMap = std::unordered_map<std::string, ListedChild>;
  using ScanTask = CoTask::BaseTask<std::suspend_never>;
  // Decides, entry by entry, what a finished listing means for the tree:
  // missing children in the age window have their removal checked, after a
  // check that the drive is still there unless mountVerified. Every 1024
  // children it yields when scheduler says so.
  ScanTask ProcessListedFolder(ScanContext context, FileEntryWeakPtr folderEntry,
                               std::shared_ptr<ListingMap> listing, bool mountVerified,
                               CoUtil::Scheduler& scheduler);

  // Running and finished scans started here, in start order.
  std::vector<std::weak_ptr<SharedScanState>> liveScans;

 private:
  // Each child a listing missed that is still in the tree has its removal
  // checked like a file-system event.
  void QueueRemovalChecks(const std::vector<FileEntryWeakPtr>& missing);
  void PruneLiveScans();
  // Alive while a posted periodic scan request waits.
  std::weak_ptr<void> rescanRequest_;

 public:
  // ==== End of folder scans ===================================================

  // ---- The folder's entries (SyncFilesControllerEntries.cpp)
  // Takes share and separator and makes new trees over them (ResetTrees).
  void InitEntryTrees(std::shared_ptr<ShareContext> share, char separator);
  ShareContext& GetShare() const { return *share_; }
  const std::shared_ptr<ShareContext>& GetSharePtr() const { return share_; }
  const std::shared_ptr<FolderKey>& GetFolderKey() const;
  SyncFileEntryTree& GetTree() const { return *tree_; }
  // The tree exists (made at load, gone when the controller unloads).
  bool HasTree() const { return tree_ != nullptr; }
  SyncFileEntryTree& GetLocalFilesTree() const { return *localFilesTree_; }
  // The local files tree holds a file: on a read-only folder, a file made
  // there that its peers do not have and that is kept.
  bool HoldsLocalOnlyFiles() const;
  char GetSeparator() const { return separator_; }
  // The folder's effective settings.
  const TransferSettings& GetSettings() const { return Settings(); }
  // The folder's secret allows changes (a read-write secret), or the
  // debug options' kForgeWriteAccessFeature says to act as if it did.
  bool HasWriteAccess() const;
  // A test switch of the features mask: a folder with the read-only secret
  // takes its local changes into its tree and offers them to its peers, as
  // a hostile agent would; signing still needs the read-write secret.
  static constexpr uint32_t kForgeWriteAccessFeature = 0x00020000;

  // ---- Strategy choice
  // First configuration: a new strategy installed, then its archive folder
  // made. Load: the same with the stored configuration's archive folder.
  void InstallFirstStrategy();
  void InstallLoadedStrategy(const BencEntity& config);

  // ---- Entries and their marks
  // After the strategies changed entries: SaveFiles, not forced,
  // asynchronous; counted.
  void SaveFilesNow();
  uint64_t GetSaveCount() const { return saveCount_; }
  void ClearEntryFSErrors(SyncFileEntry* entry);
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
  // (and signature) when this agent may write the folder, saved soon
  // (SaveOwnChangeSoon).
  void StampLocalChange(SyncFileEntry* entry);

  // ---- Lookups
  SyncFileEntry* FindEntry(const std::string& relativePath) const;
  SyncFileEntry* FindEntryByPathVector(const PathVector& path) const;
  SyncFileEntry* FindEntryByComponents(const std::vector<std::string>& components) const;
  // As FindEntryByPathVector; where the tree keeps names on disk, a
  // component that finds no child by name, or one with a name on disk of its
  // own, is looked up by name on disk. Null for an empty path.
  SyncFileEntry* FindEntryByDiskPathVector(const PathVector& path) const;
  // The same for a relative path split at the tree's separator.
  SyncFileEntry* FindEntryByDiskPath(const std::string& relativePath) const;
  // The tree's root entry; null before the tree exists.
  SyncFileEntry* GetRootEntry() const;

  // ---- Jobs
  void QueueEntryApply(SyncFileEntry* entry, bool forced);
  void QueueFileEntryJob(SyncFileEntry* entry);
  // A re-check of the path, forced, reposted for an unknown parent.
  void QueueCheckFileOnFSEvent(const std::string& fullPath);
  // A torrent's recheck found the file changed on disk behind the folder:
  // a forced re-check of its path (the entry may be gone). Core thread.
  void UpdateChangedFile(SyncFileEntry* entry, const SyncFileInfo& info);

  // ---- Maintenance around the scans (SyncFilesControllerMaintenance.cpp)
  // Queues a CleanTempFilesJob for the preferences folder.
  void QueueCleanTempFiles(bool validateWithTree);
  // The streams listed on disk for a file's entry: listed ones become its
  // stream entries, missing ones go to the strategy (ProcessAlternateStreams).
  virtual void ApplyStreams(SyncFileEntry* entry, const SyncFileInfo& info,
                            const ScanContext& context);
  // Queues the comparison of the root's ACLs with the tree's root ACL entry
  // (path empty: the folder root).
  void QueueRootAclScan(const std::string& path, const ScanContext& context);

  // ---- Questions of the strategies
  // Whether file ids are tracked: a file-system storage, a strategy that
  // lets files be written, a key that may author changes, fs_query_file_id.
  bool IsWritable() const;
  uint32_t MakeFileInfoFlags(uint32_t flags) const;
  // 0 when the strategy lets this agent write, else overwrite_changes.
  int32_t GetOverwriteChanges() const;
  bool CheckStrategyFilters(SyncFileEntry* entry, const SyncFileInfo& info);
  bool HasMinimalStateOnDisk(const SyncFileEntry* entry, const SyncFileInfo& info, PVInfo& onDisk,
                             PVInfo& wanted) const;
  // The storage's version at entry's path, as info reads it. The storage
  // reports no content hash: while it holds the very state that entry
  // records there (the same file, type, size and times), the recorded hash
  // is the hash of these bytes. Without it, bytes indexed here and a peer's
  // version of the same size and second passed for one another.
  PVInfo ReadDiskVersion(const SyncFileEntry& entry, const SyncFileInfo& info) const;
  // Whether path still holds the version recorded there for the entry of
  // entryNumber (its type, size and modification time, and for a file the
  // stamp of IsRestampedSinceIndexed), or nothing that could be examined:
  // what replaces or removes that version, under its recorded hash or
  // without archiving it, checks it first. The disk thread of the caller.
  bool StandsAsRecorded(uint64_t entryNumber, const std::string& path,
                        const PVInfo& recorded) const;
  // Whether the file found at the path of the file entry of entryNumber is
  // another than the one this agent hashed or placed there, by what no
  // write can keep (identity, inode change time): renamed onto it, or
  // rewritten with its size and times kept. Without a stamp of the entry's,
  // a file changed after the entries were last saved is another. Size and
  // modification time are the caller's to compare. Any thread; it takes the
  // core lock.
  bool IsRestampedSinceIndexed(uint64_t entryNumber, const SyncFileInfo& found) const;
  // Whether what stands at the entry's path is a change made here since the
  // entry's version was indexed: by the strategy's comparison
  // (CheckStrategyFilters), or for a file by its stamp, kept under the live
  // entry's number (entryNumber; a job's copy may carry a peer's). What
  // replaces or removes the entry's version for a peer's asks this first; a
  // change is kept and indexed, never lost for the peer's version.
  bool IsChangedSinceIndexed(SyncFileEntry* entry, const SyncFileInfo& info, uint64_t entryNumber);
  bool IsSameVersion(PVInfo disk, PVInfo known) const;
  // An object of a store whose listing holds no metadata, read in full and
  // found as its entry says: its version (entity tag included) is recorded
  // with the entry, so that a scan that lists it unchanged needs no read of
  // its own. The core thread.
  void RecordStoreVersion(SyncFileEntry* entry, const SyncFileInfo& info);
  // Whether a full read of the entry's object shows another writer's
  // content: on a store whose objects' metadata the agent writes, every
  // object it holds names its file's hash there, so one that names no hash
  // or another was written by someone else, whatever its size and times say
  // (a store whose times cannot be set shows nothing else of an overwrite of
  // the same size). Where the agent cannot write metadata, another client's
  // object never names the hash, and nothing is judged. The thread that
  // owns entry.
  bool IsOtherWritersObject(const SyncFileEntry* entry, const SyncFileInfo& info) const;
  // The agent's own write to the object (its metadata) gave it a new entity
  // tag: the recorded one is dropped, so that the object is not taken for
  // another client's write; the next full read records the new one. The
  // thread that owns entry.
  void ForgetStoreTag(SyncFileEntry* entry) const;
  bool MustOwnerHashFirst(const SyncFileEntry* entry) const;
  // The apply's minimal-state check: matched tells whether the storage's
  // version is the wanted one (the placeholder mark of a fully populated
  // placeholder and the metadata's times left out; ACL ids too when
  // ignoreAcls). When it matches a file the owner must hash first, the entry
  // waits for that hash with the storage's version, and the answer is true.
  // lineTag follows "FC[%R]" in the line that says so.
  bool WaitsForOwnerHash(SyncFileEntry* entry, PVInfo wanted, const PVInfo& onDisk, bool ignoreAcls,
                         const char* lineTag, bool& matched) const;
  bool IsEntryListable(const SyncFileEntry* entry) const;
  bool IsFolderlessStorage() const;
  // Writes the entry's times and ACLs to path; 0 or the failure (errno set).
  int ApplyFileAttributes(const std::string& path, SyncFileEntry* entry);
  SyncFileEntry* ProcessRename(const std::string& from, const std::string& to,
                               const std::string& text, int64_t value,
                               const FilesControllerStrategy::RenameCallback& callback);
  std::string MakeArchiveEntryPath(const std::string& archivedPath) const;
  // A folder found by a scan (path absolute) is scanned in its turn, within
  // the scan of context.
  void ScanFoundFolder(SyncFileEntry* folder, const std::string& path, const ScanContext& context);
  // The native transfer path and the job path (both default to the root
  // path).
  const std::string& GetNativeTransferPath() const;
  const std::string& GetJobPath() const;

  // ---- Ignore list and stream white list (SyncFilesControllerIgnore.cpp)
  using ListUpdateCoroutine = CoTask::BaseTask<std::suspend_always>;
  using ListUpdateTask = ScheduledBaseCoTask<ListUpdateCoroutine>;
  // The bodies of the two update tasks: every entry of the tree, children
  // first, is tested again against its list.
  ListUpdateCoroutine UpdateIgnoreList(CoUtil::Scheduler& scheduler);
  ListUpdateCoroutine UpdateStreamWhiteList(CoUtil::Scheduler& scheduler);
  // Makes the two update tasks (by InitTasks).
  void InitListTasks();
  // Nothing when the flag does not change. Only a created entry gets its
  // selection back when it stops being ignored.
  void SetEntryIgnored(SyncFileEntry* entry, bool ignored);
  // Whether an entry that arrived from a peer is left alone: the local
  // entry's flag when there is one, else the lists on the remote's path
  // (relative to the folder root).
  bool IsRemoteEntryIgnored(const SyncFileEntry* local, const SyncFileEntry& remote) const;
  // The console's patterns (lines separated by CR LF). Immediate: replaced
  // now, nothing scheduled; otherwise through the entry-job queue, followed
  // by the ignore list's update.
  void SetManagementIgnorePatterns(const std::string& text, bool immediate);
  // A change of low_level_ignorelist or create_ignorelist, once initialised:
  // the list's feeds follow it, and a change of the list's contents runs its
  // update.
  void OnIgnoreSettingChanged(uint64_t index);
  // Inserts the two lists' stored forms ("file_ignore_list",
  // "stream_white_list") for WriteConfig.
  void WriteListsConfig(BencodedDict& config) const;
  // The list's pattern lines between two marker lines.
  void LogPatternList(const PatternList& list) const;
  // Creates the preferences folder's "Streams" folder once; a failure is
  // logged and tried again at the next call.
  void InitStreamsStorage();
  std::string GetTmpFilesPath() const;
  // name inside the preferences folder.
  std::string MakePrefsFolderPath(std::string_view name) const;

  SyncIgnoreList ignoreList;
  StreamWhiteList streamWhiteList;
  std::unique_ptr<ListUpdateTask> updateIgnoreListTask;
  std::unique_ptr<ListUpdateTask> updateStreamWhiteListTask;
  bool streamsStorageReady = false;

  // ---- The local files tree (read-only folders' local-only entries)
  void ClearLocalFilesTree();
  SyncFileEntry* InsertLocalEntry(const SyncFileEntry& detached);
  // A peer's entry (detached) merged into the tree at its path, over the
  // entry there or as a new one; null when a folder on the way is missing.
  SyncFileEntry* InsertRemoteEntry(const SyncFileEntry& detached);
  // Whether the peer's version the entry holds took over from a version that
  // stood at its path (an own one or an applied peer's), and nothing of it
  // was applied since: what stands there, or what the user removed, is
  // that earlier version. Saved with the entry's row (SerializeEntryForDb)
  // and taken back by the load, so that a restart keeps the answer.
  bool ReplacedAStandingVersion(const SyncFileEntry& entry) const;
  // Drops that answer where nothing stands at the entry's path any more, as
  // a walk that follows no link beneath the folder's root finds it (a folder
  // on the way that is now a link leads to nothing of the entry's): called
  // where an attempt on the entry failed.
  void ConfirmStandingVersion(SyncFileEntry& entry);
  // The entry's database image with the controller's record of it.
  void SerializeEntryForDb(const SyncFileEntry& entry, ByteVector& out) const;

  bool initialized = false;
  std::shared_ptr<FilesControllerStrategy> strategy;
  // The job parameters the folder's strategies are made with.
  FilesControllerStrategy::JobParams jobParams;
  // The controller's stored flags.
  bool selectiveSync = false;
  bool continuousFileTransfer = true;
  // The first periodic scan of a newly set-up folder has not finished yet.
  bool initialPeriodic = false;
  bool periodicEnabled = true;
  bool systemNativePlaceholders = true;
  bool fsNotifications = true;
  bool scanEverStarted = false;
  bool childrenSelectedForDownload = false;
  bool ignoreAclProtectedFlag = true;
  // The database lies in the preferences folder.
  bool dbLocateInPrefsFolder = false;
  // The first periodic scan since the agent started has not finished yet.
  bool restartPending = false;
  // The folder is being removed.
  bool removed = false;
  bool databaseLoaded = false;
  // Wall-clock seconds at which the controller was made.
  int64_t creationTime = 0;
  // The drive whose disk pool runs the folder's disk jobs (-1 none yet, -2
  // the agent's storage drive), and whether the controller made it.
  int64_t driveId = -1;
  bool ownDiskDrive = false;
  // The disk I/O service and the folder's state, handed over at
  // configuration.
  std::shared_ptr<DiskIO> diskIO;
  std::weak_ptr<ErrorHandler> folderState;
  // The folder database; null until it is opened.
  std::unique_ptr<SyncDb> database;
  // The folder's mutex file (only with transfer_job_mutex_lock) and the
  // value its transfer supplies for it.
  std::shared_ptr<SyncMutexFile> mutexFile;
  uint64_t mutexValue = 0;
  // The device number of the folder's root; all bits set on cloud storage
  // and until known.
  uint64_t deviceId = UINT64_MAX;
  SyncFileId rootFileId;
  std::vector<ScanHistoryRecord> scanHistory;
  // Stream data names kept for the next trash scan.
  std::set<std::string> retainedTrashNames;
  uint64_t lastUsedSize = 0;
  // Core seconds of the last entry found on disk or data read from it.
  int64_t lastLocalActivityTime = 0;
  // The folder path as the transfer gave it, and the name (or template) of
  // its preferences folder.
  std::string folderPath;
  std::string prefsFolderName = ".sync";
  // The configuration dictionary as last loaded.
  BencEntity storedConfig;
  std::unique_ptr<TransferSize> sizeCounters;
  std::string nativeTransferPath;
  std::string jobPath;
  std::unique_ptr<SyncTrashFolder> trashFolder;
  std::unique_ptr<ScheduledTreeScanJob<RecheckLockedFilesJob>> recheckLockedFiles;
  // Invalidated entries selected for download, and those waiting to be
  // cleared by the "UncheckInvalidatedFiles" task.
  uint32_t invalidatedFileCount = 0;
  int32_t invalidatedToUncheck = 0;
  // When set, the next folder scan is due at once and is a full rescan that
  // reports this reason.
  std::optional<std::string> pendingRescanReason;
  uint32_t entriesWithErrors = 0;
  // The kind of folder the controller serves, in the folder mode's numbers
  // (FolderMode): 2 is a virtual folder without storage.
  uint8_t kind = 0;
  // The folder's share id: the controller's tag in log lines.
  ByteVector shareId;
  // The folder's settings level, given by its transfer; without one the
  // agent-wide defaults apply.
  std::shared_ptr<TransferSettings> settings;
  // The folder's initial scan is still to be done.
  bool initialScanPending = false;
  // A trash scan is queued or running; no periodic scan starts meanwhile.
  bool trashScanRunning = false;

  // ==== Tree hash and merge tree (SyncFilesControllerTreeHash.cpp) =========
  // The tree hash peers compare is recomputed by the task
  // "SyncFilesController::CalcTreeHash", never while remote entries are
  // still being applied or before the first periodic scan has finished; the
  // listener hears of it only when it changed. Remote entries arrive in
  // batches (OnFilesFromRemote), have their signatures checked on the worker
  // pool, and are applied by file-entry jobs, at most one batch above 10,000
  // live jobs; an entry whose parent is not in the tree yet waits in the
  // merge tree until it is restored or, once the merge is over, flushed.
  // Core thread, but the signature check.

  // One delivery of remote entries, shared by the queue and its check.
  struct RemoteFilesBatch {
    // Set on the core thread once the check completed.
    bool ready = false;
    // Cleared by a check's completion that found an entry unsigned.
    bool allVerified = false;
    // The parts whose check has not completed (core thread).
    int32_t checksLeft = 0;
    std::shared_ptr<SyncPeer> mergePeer;
    std::vector<std::unique_ptr<SyncFileEntry>> entries;
    // Empty until an entry fails; then one bit per entry, the failed clear.
    std::vector<bool> verifiedBits;
  };
  // Entries one signature check job takes of a batch.
  static constexpr size_t kSignatureCheckPart = 128;
  // Live jobs above which no further batch is taken.
  static constexpr int32_t kMaxLiveEntryJobs = 9999;
  // Entries a forced restore from the merge tree hands over at most.
  static constexpr int32_t kMergeRestoreBudget = 10000;
  // Queued batches at which the transfer resumes an exclusive merge.
  static constexpr size_t kMergeResumeQueueLength = 999;

  // The task's body: postponed while remote work is pending or the first
  // periodic scan runs, else one incremental computation.
  ListUpdateCoroutine CalcTreeHash(CoUtil::Scheduler& scheduler);
  // Makes the tree-hash task anew (replacing one held), or with
  // merge_full_availability on drops it and lets the tree hash on demand.
  void UpdateTreeHashTask();
  // A new task with the same name, interval and body, when one exists.
  void RestartTreeHashTask();
  // Has the tree-hash task run now rather than at its interval (it still
  // postpones while remote entries are pending or the first scan runs):
  // for a receiver that holds every file and waits only for the hash.
  void CalcTreeHashNow(const char* reason);
  bool IsMergeFullAvailability() const;
  // Takes the batches off the queue in order while few enough jobs live.
  void ProcessFilesFromRemote();
  // Hands parked entries whose parent is now in the tree to file-entry jobs;
  // flushes the merge tree once the merge is over and nothing else waits.
  void CheckRemainingMergeFiles(bool force);
  // By the destructor of every file-entry job.
  void OnEntryJobDestroyed();
  // Nothing alive, queued, processed or parked; otherwise the negation of
  // merge_blocks_downloads.
  bool IsRemoteQueueIdle() const;
  void CheckRemoteQueueDrained();
  // Live file-entry jobs plus the entries of every queued batch.
  uint64_t GetPendingRemoteEntryCount() const;
  size_t GetRemoteFilesQueueLength() const { return remoteFilesQueue.size(); }
  // When the queued jobs are removed or the queue stops: the batches are
  // released unapplied, the merge is over and a new, empty merge tree
  // (its root named after the tree root path) replaces the old one.
  void ResetRemotePipeline();
  // The job that applies one remote entry (a copy is taken); tests give
  // their own.
  virtual std::unique_ptr<BaseEntryJob> MakeFileEntryJob(SyncFileEntry& entry,
                                                         const std::shared_ptr<SyncPeer>& peer);
  // A new empty merge tree with its root named after the folder root.
  void ResetMergeTree();

  // Live file-entry jobs (BaseFileEntryJob); may go negative only by a fault.
  int32_t liveEntryJobs = 0;
  std::deque<std::shared_ptr<RemoteFilesBatch>> remoteFilesQueue;
  // Peers' changes refused for their signatures: one line at most every
  // kRefusedChangesLogSeconds, with what was refused since the last one.
  static constexpr int64_t kRefusedChangesLogSeconds = 60;
  int64_t refusedChangesLogTime_ = 0;
  uint64_t refusedChangesUnlogged_ = 0;
  // The entry that failed its signature check, a line a second with the
  // failures since (the check's workers share it): a peer offers thousands
  // at each merge.
  LogThrottle unverifiedEntryLine;
  // A peer's report of a bad signature, whatever came of it: the first few
  // of a second, then the reports since (a peer not running this agent
  // sends as many as it likes).
  LogThrottle badSignatureReportLine{1000, 4};
  bool processingRemoteFiles = false;
  bool restoringMergeTree = false;
  bool mergeInProgress = false;
  std::shared_ptr<SyncPeer> currentMergePeer;
  // Live strategy, role and key change messages; remote work waits on them.
  int32_t pendingStrategyChanges = 0;

  // ---- Downloaded files (SyncFilesControllerDownloads.cpp)
  // Queues the clean-up of a selective folder's downloaded files; any thread.
  bool QueueCleanDownloadedFiles();
  // Deletes the entry's download file; true when it is gone or never was
  // (errno set otherwise). Disk thread.
  bool DeleteDownloadFile(const SyncFileEntry& entry);
  bool DeleteDownloadFileAt(const std::string& fullPath, const std::string& downloadPath);
  // The names of the download files that this folder's loaded torrents
  // write or are to move into place (a finished download's until its
  // post-download job lets go of it). Core lock.
  std::set<std::string> GetDownloadFileNamesInUse() const;
  // A download that ended without its file in place (its move refused, its
  // torrent abandoned, its entry deleted or renamed) leaves a download file
  // that no download may own any more: a local folder checks its download
  // files against the tree then, not only after its next whole scan, which
  // may be a day away. One check waits at a time; one begun already took
  // its snapshot of the tree, so a later end queues another. Core thread.
  void QueueDownloadFilesCheck();
  // A validated check of the download files has taken its snapshot of the
  // tree. Core thread.
  void OnDownloadFilesCheckStarted() { downloadFilesCheckQueued_ = false; }

 private:
  bool downloadFilesCheckQueued_ = false;
  // Queues the file-entry job of a remote entry without dispatching it.
  void QueueRemoteEntryJob(SyncFileEntry& entry, const std::shared_ptr<SyncPeer>& peer);
  // The idle test after processing or a job's end: the listener hears that
  // the exclusive merge is over.
  void ReportMergeIfIdle();
  // The rate-limited line for count refused entries of a batch from peer
  // (first the first of them; none: only counted).
  void LogRefusedChanges(const SyncFileEntry* first, uint64_t count, const SyncPeer* peer);
  bool MergeTreeHasEntries() const;
  // One walk over the merge tree; the count of entries handed over.
  int32_t RestoreFromMergeTree(int32_t budget);
  // An empty tree of the folder: its share, settings, separator and root
  // name.
  std::unique_ptr<SyncFileEntryTree> MakeEntryTree() const;

 public:
  // ==== End of the tree hash and merge tree =================================

  // ==== Saving and scheduled tasks (SyncFilesControllerSave.cpp) ===========
  // Changed entries carry their modified mark and their folders
  // childrenModified; saves write them lazily through the save tasks, on the
  // disk pool of the database's drive. Core thread, under the core lock.

  // Every changer's call after changing entries. Not forced: the three save
  // tasks are armed (each runs once per its interval). Forced: they run on
  // the next pass. Not asynchronous: everything is written now on the
  // calling thread. Nothing is saved before the database is loaded, while
  // not initialised or once the folder is being removed; a stale root hash
  // arms the tree-hash task ("new files") in every case.
  void SaveFiles(bool forced, bool async);
  // The shutdown's save: written now, then the database closed.
  void CloseDb();
  // Arms the "FixFSErrors" task, or runs it now.
  void KickScheduledTask(const std::string& reason, bool now);
  // The per-second upkeep, from the owning transfer's tick, once
  // initialised.
  void OnTransferTick();
  // Posts the failed entries' paths whose back-off has passed.
  void PostDueEntryRetries();
  // The debug line of a failed path's wait (0: left to the next scan).
  void LogEntryRetry(const std::string& path, int64_t delay) const;
  // A removal or rename of this agent's own was just recorded: the entries
  // are saved a moment later instead of at the next periodic save. After a
  // kill, a database without them no longer knows which of its own versions
  // this agent superseded; a peer's record of one then comes back as a
  // version to fetch, undoing the removal, or one that nobody holds. The
  // moment is not put off by later changes, so a stream of them is saved
  // every few seconds.
  void SaveOwnChangeSoon();
  // The upkeep's part of it: forces the entries' save once the moment came.
  void SaveOwnChangesIfDue();
  // The upkeep's retry of a database whose set-up failed (its files could
  // not be written, as on a full disk) while its files held nothing: set up
  // again between saves, every few seconds, until it comes up.
  void RetryDatabaseSetUpIfDue();
  // The moment a save stores with the entries (SyncDb::WriteDiskSeenAt):
  // the start of the last whole-folder scan that ran to its end before the
  // save walk began, on the clock inode times are stamped with (a change
  // in that second counts as later where times are whole seconds), since
  // every change on disk before it was in the entries once that scan
  // ended; before this run's first such
  // scan, what the load had. A walk vouches for it only when every batch of
  // the walk committed and no batch of an earlier walk was still out: then
  // the last batch writes it with its rows (also without rows, when it
  // moved since it was last stored). SaveNow writes it with its rows when
  // no batch is out.
  void OnEntriesSaveWalkStarted(bool earlierBatchesOut);
  void OnEntriesSaveFailed();
  bool HasDiskSeenAtToSave() const;
  std::optional<timespec> DiskSeenAtToSave() const;
  // Whether when differs from the moment last stored: a save that writes
  // it then is a whole save, which keeps the disk stamps too
  // (CollectDiskStampsToSave).
  bool IsDiskSeenAtNew(const timespec& when) const;
  void OnDiskSeenAtSaved(const timespec& when);
  // Before anything they walk goes: the tasks in reverse order of making.
  void DestroyTasks();
  // The synchronous save on the calling thread, and its files-table part:
  // the number of rows committed.
  void SaveNow();
  int SaveModifiedEntriesNow(SyncDb& db);
  // The bodies of the "CheckMutex" and "FixFSErrors" tasks.
  void StartCheckMutexJob();
  void OnFixFSErrors();
  // A save job, at once on the database's drive.
  void QueueSaveJob(std::unique_ptr<BaseEntryJob> job);
  // The folder's storage error as the last upkeep found it.
  SYNC_ERROR storageError = SE_NO_ERROR;
  // The tasks, made by InitTasks in this order (each replacing the one held
  // before); the tree-hash task only while merge_full_availability is off.
  std::unique_ptr<ScheduledJob> checkMutexTask;
  std::unique_ptr<ScheduledJob> fixFSErrorsTask;
  // The error fix's walk: a FixFSErrorJob for every entry still marked for
  // a disk operation.
  std::unique_ptr<ScheduledTreeScanJob<FixFSErrorJob>> fixFSErrorsScanTask;
  std::unique_ptr<ScheduledTreeScanJob<ScanTreeForFSEventsJob>> manualFSEventsScanTask;
  std::unique_ptr<ScheduledTreeScanJob<ForceFullIndexingJob>> forceFullIndexingTask;
  std::unique_ptr<ScheduledTreeScanJob<SaveFileEntriesJob>> saveFileEntriesTask;
  std::unique_ptr<ListUpdateTask> uncheckInvalidatedFilesTask;
  std::unique_ptr<ListUpdateTask> treeHashTask;
  std::unique_ptr<ScheduledJob> saveCacheTask;
  std::unique_ptr<ScheduledJob> saveTrashTask;
  // Made for a cluster of type 2.
  std::shared_ptr<GatewayCache> gatewayCache;
  // ==== End of saving and scheduled tasks ===================================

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
  // After a job's release and when a torrent ends: the full-indexing walk,
  // asleep while class 0's list is full, goes on once there is room, and
  // waiting idle work gets a dispatch when nothing else would bring one.
  void ResumeIdleWork();

  // Nothing locked, running, waiting or deferred, and the strategy idle.
  bool IsIdle() const;
  // Indexing jobs alive, a scan running or the trash scan under way.
  bool IsIndexing() const;
  bool ScanEverStarted() const { return scanEverStarted; }
  // Remote entries still to be applied: live entry jobs and queued batches.
  uint64_t GetRemoteFilesToProcess() const { return GetPendingRemoteEntryCount(); }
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
  // Running scans aborted, deferred folder scans discarded, then the
  // removal that keeps marked jobs.
  void AbortForPermissionsChange();
  // Stops the queue for good: the archive folder's work and the folder
  // notify stop, running scans are aborted, no job is accepted afterwards
  // unless queued with runWhenStopped; the waiting ones are destroyed, the
  // running ones finish.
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

  // ==== Configuration and initialisation (SyncFilesControllerConfig.cpp) ====
  // The cluster object of the folder's transfer: its cluster id, when it has
  // one, and its type (1 makes this folder a member in role 5).
  struct ClusterObject {
    std::optional<ByteVector> id;
    uint8_t type = 0;
    // Type 2 (a gateway cluster) with id, or none without one.
    static std::shared_ptr<const ClusterObject> ForGateway(std::optional<ByteVector> id) {
      auto cluster = std::make_shared<ClusterObject>();
      if (id.has_value()) {
        cluster->id = std::move(id);
        cluster->type = 2;
      }
      return cluster;
    }
  };
  // The transfer's creation parameters for LoadConfig and SetupNewFolder.
  struct InitParams {
    std::string folderPath;
    std::shared_ptr<FolderKey> folderKey;
    // Default of selective_sync.
    bool selectiveSync = false;
    // Required (fatal when missing).
    std::shared_ptr<const ClusterObject> cluster;
    // The root becomes the preferences folder's "tmp_files".
    bool tmpTransferTree = false;
    uint64_t mutexValue = 0;
    // The console's ignore patterns of a new folder (lines split by CR LF).
    std::string ignorePatterns;
    // The previous run's configuration ("previous_job_run_context") of a
    // transfer job; none otherwise.
    BencEntity previousRun;
  };
  // The stored configuration names a database: "db_name" or "db_path" in
  // its "fc" dictionary, or in itself when it has none.
  static bool HasStoredDatabase(const BencodedDict& config);
  // The folder's preferences folder; empty until InitPrefsFolder ran.
  const std::string& GetPrefsFolderPath() const;
  // Queues the initialisation job, or with async false runs it in place
  // under the CoreLock (queued after all while another live controller uses
  // the preferences folder). value goes to InitMutexFile.
  void StartInit(const BencEntity& config, uint64_t value, bool async);
  // Another live controller has the same preferences folder. CoreLock held.
  bool HasLiveDuplicate() const;
  // Marks the folder removed; an initialised controller also drops its
  // mutex file and stops its work.
  void RemovePrefsFolder();
  // The file name a stored database may have: the share id in hexadecimal,
  // optionally "." and a decimal number, and ".db".
  bool IsValidDbFileName(std::string_view name) const;
  // The Windows ACL mode of the folder (kept for "acl_modes").
  uint32_t windowsAclMode = 0;
  // Held from configuration to the controller's end (the transfer's guard).
  std::shared_ptr<void> initGuard;
  // A stored db_name and db_sf_name are file names of this folder's
  // databases and a db_path lies inside the storage folder; what is refused
  // is logged.
  bool IsStoredDbLocationAllowed(const BencodedDict& fc) const;
  // "/", the home folder, the storage folder or a path with "." or "..".
  bool IsUnsafePrefsLocation(const std::string& path) const;
  // A new database object for path, bound to the folder state and storages.
  void BindDatabase(const std::string& path);
  // The preferences folder with db_locate_in_prefs_folder (and a root),
  // else the storage folder.
  std::string GetDatabaseFolder() const;
  void LoadAclConfig(const BencodedDict& fc);
  void RebuildDefaultAcls();
  // The steps LoadConfig and SetupNewFolder share.
  void TakeTransferParts(const InitParams& params, FilesControllerListener* listener,
                         std::weak_ptr<ErrorHandler> state);
  void SettleRoot(const InitParams& params, const BencodedDict& prefsConfig);
  void FinishShareSetup(const BencodedDict* fc);
  // Hands the entry tree to the initialisation's load; the controller works
  // with a small empty tree until CompleteInit installs the loaded one.
  std::unique_ptr<SyncFileEntryTree> LendTreeForLoad();
  // ==== End of configuration and initialisation ============================
  // ==== File ids, file-system errors and attributes
  // (SyncFilesControllerFileIds.cpp). Core thread, but GetFileInfo and
  // ApplyFileAttributes, which run on the disk thread of the calling job.

  // Records id on the entry (not a stream: fatal) and in the file_id table;
  // nothing unless the id is valid and file ids are tracked (IsWritable).
  void AssignEntryFileId(SyncFileEntry* entry, const SyncFileId& id);
  // An entry found again on disk: true when it must be indexed (its version
  // differs, or another file, by file id or by the stamp this agent last saw,
  // stands under its name). A changed file id also queues the re-check of
  // its former holder and moves the id.
  bool CheckEntryUpdatedOnDiskAndVerifyFileID(SyncFileEntry* entry, const SyncFileInfo& info);
  // What the disk holds of a file entry whose content this agent knows: a
  // file it hashed or placed itself (info read after its last change).
  // Anything else forgets the entry's stamp.
  void RecordDiskStamp(const SyncFileEntry* entry, const SyncFileInfo& info);
  void ForgetDiskStamp(const SyncFileEntry* entry);
  // After a change this agent made that moves the stamp (a rename): the
  // next look takes the stamp as it finds it.
  void TakeNextDiskStamp(const SyncFileEntry* entry);
  const DiskStampIndex& GetDiskStamps() const { return diskStamps_; }
  // What a whole save keeps of the index beside the entries: (entry number,
  // DiskStampIndex::ToSave) of each file entry of the tree whose stamp a
  // save may keep, by number. Core thread.
  std::vector<std::pair<uint64_t, uint64_t>> CollectDiskStampsToSave() const;
  // The version of a file entry the saved stamps are bound to.
  static uint64_t DiskStampVersionOf(const SyncFileEntry& entry);
  // The moment up to which the loaded entries held the disk (stored with
  // them by the save, else the files database's last change): a file whose
  // inode changed later is read again at its first look, since its entry
  // cannot tell what it holds. Unset: no such rule. Saves store the same
  // moment again until a scan of this run moves it.
  void NoteEntriesSavedAt(const timespec& when);
  // After a change of fs_query_file_id: new entries keep file ids as it now
  // says; with a previous value and ids now tracked, the next scan is a
  // full one.
  void OnFsQueryFileIdChanged(std::optional<bool> oldValue);
  // File information through the bridge with the folder's flags; any thread.
  SyncFileInfo GetFileInfo(const std::string& path, uint32_t flags) const;
  // The records change through these three, which keep the count of
  // entries with records and tell the listener. ACL kinds are refused while
  // ACL sync is off.
  bool AddEntryFSError(SyncFileEntry* entry, const FileEntryFSError& record);
  bool RemoveEntryFSError(SyncFileEntry* entry, uint32_t kind);
  // For the jobs that edit an entry's records themselves and tell the
  // listener in their own way: the count follows the edit, given whether
  // the entry had records before it.
  void CountEntryFSErrors(const SyncFileEntry& entry, bool had);
  // Lock results: system error 13 is kind 2, 300 kind 1; anything else adds
  // nothing and, with clear, removes both lock kinds.
  void SetEntryLockErrorFromResult(SyncFileEntry* entry, const ErrorInfo& result, bool clear);
  // The record of a file that could not be indexed: 13 kind 2, 300 kind 1,
  // any other kind 14 (ERROR_READ_FILE), with the error stored.
  FileEntryFSError MakeIndexingFSError(const ErrorInfo& error) const;
  // Whether the file on disk is the entry's version; disk and known get the
  // two version records (disk takes the entry's hash when they match).
  bool CompareEntryWithDisk(const SyncFileEntry* entry, const SyncFileInfo& info, PVInfo& disk,
                            PVInfo& known) const;
  // Times and ACLs when fs_write_file_attributes is on; else, with
  // writeMeta on a share that keeps object metadata, the entry's metadata
  // written to the object (not a stream's); then the file's times read back
  // into the entry. The first problem as a record; kind 0 is success. Disk
  // thread of the job that holds the entry.
  FileEntryFSError ApplyFileAttributes(std::shared_ptr<SyncHandle> handle, const std::string& path,
                                       SyncFileEntry* entry, bool writeMeta = false);
  // Queues a WriteFSMetaJob for a hashed file unless info's stored hash
  // already equals the entry's (info may be null).
  void QueueWriteFSMetaIfChanged(SyncFileEntry* entry, const SyncFileInfo* info);
  bool IsFSAclSyncEnabled() const;
  bool IsFSMetaEnabled() const;
  // A job waits in a class strictly above c; any thread (takes the core
  // lock).
  bool HasWaitingJobsAbove(FCPriority c) const;
  // Bytes a new-entry job indexed, and 1 once its file is whole; any thread
  // (the indexer's): kept in atomic counters until ReportIndexedActivity.
  void MarkActivity(uint64_t bytes, uint64_t count);
  // Core thread: what was indexed since the last call stamps the folder's
  // last local activity and reaches the listener. The listener is never
  // called from the indexer's threads, where an unload could free it.
  void ReportIndexedActivity();
  bool UsesAsyncFullFileIndexing() const;
  // ==== End of file ids, file-system errors and attributes ==================
  // ==== File-system events (SyncFilesControllerEvents.cpp) ==================
  // A path to look at again (a change report, a scan's finding, a repost)
  // enters through NotifyFileChanged or HandleFolderEvent, is filtered and
  // checked by a CheckFileOnFSEventJob that reads it on the drive's disk
  // thread; OnFileInfoForEntry then decides on the core thread what it means
  // for the tree. Checks of known entries reported changed are bounded: past
  // max(10000, 0.5 % of the entries) they are dropped for one later walk of
  // the "ManualFSEventsScanTask". Checks of new paths are never dropped.
  // Core thread under the core lock.

  // Called by the folder scanner for a due event; true when a check was
  // queued. A root event only reports lost notices.
  bool HandleFolderEvent(const std::string& path, bool changed, bool eventsLost);
  // A change notice arrived but its event is held back: the entry is marked
  // pending and its torrents stop.
  void WaitForFolderEvent(const std::string& path);
  void OnRootFolderEvent();
  // Filters the event and queues its check; true when a job was queued.
  // Virtual so that tests of what scans report can take the checks.
  virtual bool QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventCheckParams& params);
  // The queuing step, with the overflow guard.
  bool QueueFSEventCheckJob(const FSEvent& event, const FSEventCheckParams& params);
  // False when the event must not be processed now (ignored, in conflict with
  // an existing entry, or reposted for its unknown parent).
  bool CheckFSEventParent(const FSEvent& event, const ScanContext& context, bool repostSelf);
  // The ignore tests of events; an event on "IgnoreList" or "StreamsList"
  // has that list reloaded.
  bool IsFSEventIgnored(const FSEvent& event);
  bool ShouldIgnorePath(const std::string& absolutePath);
  bool IsRelativePathIgnored(const PathVector& relativePath);
  // The folder mutex file's drive test; true without a mutex file. Any
  // thread.
  bool TestMutexFileDrive();
  // The decisions for a path that exists and for one that vanished.
  void ProcessFSEventPath(FSEvent& event, const ScanContext& context);
  void ProcessFSRemoval(FSEvent& event);
  // Inserts an entry found on disk through the strategy; the entry in the
  // tree, or null when the strategy refused it.
  SyncFileEntry* AddLocalEntry(NewEntryRecord& record);
  // Queues the scan of a folder, or defers it while its scan's list is full.
  void QueueFolderScan(SyncFileEntry* entry, const std::string& path, const ScanContext& context);
  // Drops the entry from the deferred folder scans, then its subtree from
  // the tree.
  void RemoveEntryFromTree(SyncFileEntry* entry);
  // Whether information of a path without an entry may become one: no
  // symlink under ignore_symlinks, a file inside the scanner's age window.
  bool IsFileInfoAcceptable(const SyncFileInfo& info) const;
  // The count of live checks of known entries reported changed above which
  // further ones are dropped.
  uint64_t GetFSEventOverflowThreshold() const;
  // The context's scan has started and still runs: its own walk reaches the
  // folder's children, so no rescan is queued for them.
  static bool BelongsToRunningScan(const ScanContext& context);
  // The folder scans deferred for one scan: its context and the folders'
  // paths, in order.
  struct DeferredFolderScan {
    ScanContext context;
    std::deque<PathVector> folders;
    bool draining = false;
  };
  const std::vector<DeferredFolderScan>& GetDeferredFolderScans() const {
    return deferredFolderScans_;
  }
  // Folders waiting in all deferred folder scans.
  uint64_t CountDeferredFolderScans() const;
  // Turns the deferred scans of state into jobs while its list has room.
  void DrainDeferredFolderScan(const SharedScanState* state);
  // Discards every deferred folder scan; clearFlags clears the folders'
  // pendingFolderScan marks first.
  void DropDeferredFolderScans(bool clearFlags);
  // Live CheckFileOnFSEventJobs of known entries reported changed.
  int32_t pendingKnownFSEventChecks = 0;
  // ==== End of the file-system events =======================================

  // ==== Download selection and priority (SyncFilesControllerSelection.cpp) ==
  // Which entries are downloaded and in which order, and what makes files be
  // indexed again. The folder's download-queue ordering lives in the share
  // (ShareContext::downloadQueueSorting) for its peers to sort with. Core
  // thread, under the core lock; the walks run as tasks in slices and look
  // every entry up again after a pause.

  // Sets or clears a folder's alwaysSelectedForDownload through a message
  // job; false, with nothing queued, for anything but a folder.
  bool SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool always);
  // Makes of an ordering for ApplyDownloadQueueSorting: the new ordering,
  // null for none, or a std::exception when the settings describe none.
  using DownloadQueueSortingCreator = std::function<std::shared_ptr<DownloadQueueSorting>()>;
  // Replaces the folder's ordering by what create makes. When it throws,
  // the ordering stays and the folder shows SE_FILENAME_PRIORITY_ERROR until
  // an ordering is applied; an ordering that keeps priorities in the entries
  // has them cleared.
  void ApplyDownloadQueueSorting(const DownloadQueueSortingCreator& create,
                                 const std::string& name);
  // The settings' side: a change of download_priority, file_download_priority
  // or lazy_indexing goes to its handler below; false for any other key.
  bool OnDownloadSettingChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                const TransferSettings::BaseVal* oldValue);
  void OnSortDownloadByTime(std::optional<int32_t> newValue, std::optional<int32_t> oldValue);
  void OnSortDownloadByFilename(const std::optional<std::string>& newValue,
                                const std::optional<std::string>& oldValue);
  // A file policy's ordering (null: none). Both settings become 0 and empty
  // at this level, read-only, so that the profile no longer changes it.
  void ForceDownloadQueueSorting(std::shared_ptr<DownloadQueueSorting> ordering,
                                 const std::string& name);
  const std::shared_ptr<DownloadQueueSorting>& GetDownloadQueueSorting() const;
  // A file policy's cache clean-up thresholds (percent of the storage): the
  // high and low watermark settings, forced at this level as the ordering's.
  void SetCleanupWatermarks(int32_t high, int32_t low);
  // Clears the priority every entry keeps, in slices; nothing before the
  // database is loaded.
  void ResetFilesTreeDownloadPriority(const std::string& reason);
  // A file without a hash is indexed in full, once: nothing while it is
  // flagged forceUpdate already.
  void ForceFullIndexing(SyncFileEntry* entry);
  // lazy_indexing is on and the run context offers the feature.
  bool IsLazyIndexingEnabled() const;
  void OnLazyIndexingChanged(bool value);
  void IndexFilesWithEmptyHash();
  void SetLazyIndexing(bool value);
  // A local change of the file is not to be propagated.
  void IgnoreModifiedFile(SyncFileEntry* entry, bool notify);
  // Writes overwrite_changes at this level unless it is read-only.
  void SetOverwriteChanges(int32_t value);
  // The body of the "SyncFilesController::UncheckInvalidatedFiles" task.
  ListUpdateCoroutine UncheckInvalidatedFiles(CoUtil::Scheduler& scheduler);
  // Made by the first priority reset.
  std::unique_ptr<ListUpdateTask> resetDownloadPriorityTask;

 private:
  // A file entry whose size and time still match, judged by the stamp this
  // agent last saw: true (and marked for a full update) when the disk holds
  // another state; an unknown stamp is recorded.
  bool IsReplacedUnderItsVersion(SyncFileEntry* entry, const SyncFileInfo& info);
  bool IsChangedSinceEntriesSaved(const FileChangeStamp& stamp) const;
  // Writes a value at this level and fires the listeners, unless the nearest
  // level holding the key marks it read-only (logged).
  bool WriteOwnSetting(TransferSettings::Key key, const BencEntity& value);

 public:
  // ==== End of download selection and priority ==============================
  // ==== Conflict names (SyncFilesControllerConflict.cpp) and renames
  // (SyncFilesControllerRename.cpp). Core thread under the core lock, but
  // the file-id lookup of the rename check (disk pool).

  // The most candidates SetConflictName tries before it gives up: a storage
  // or strategy that answers "taken" for every name must not hold a job for
  // ever.
  static constexpr uint32_t kMaxConflictNameAttempts = 1000;
  // Runs its function with the tree entry on the thread that may touch it;
  // false when that thread no longer runs work.
  using TreeEntryRunner = std::function<bool(const std::function<void(SyncFileEntry*)>&)>;
  // The free-name search of SetConflictName, touching the tree only through
  // onTree.
  bool SearchConflictName(SyncFileEntry* entry, const TreeEntryRunner& onTree);
  // After removedEntry went away: a sibling that carries a conflict name
  // because of it gets a FixConflictNameJob; true when one was queued.
  bool FixSiblingConflictNames(SyncFileEntry* removedEntry);
  // Matches the named streams listed for a file on disk with its stream
  // entries: listed ones are indexed, missing ones go to the strategy.
  void ProcessAlternateStreams(SyncFileEntry* fileEntry, const SyncFileInfo& fileInfo,
                               const ScanContext& context);
  // The message that tells the listener of a new conflict name, found again
  // by the absolute path under that name.
  void OnConflictNameSet(const std::string& path);

  // Called with (old entry, new entry) for every renamed entry.
  using LocalRenameCallback = std::function<void(SyncFileEntry*, SyncFileEntry*)>;
  // Applies a rename of the subtree at sourcePath to destinationPath (both
  // absolute): created entries are copied to the new place and the old ones
  // marked deleted. newName, when not empty, replaces the destination's last
  // component. The new entry of the source root, or null.
  SyncFileEntry* ProcessLocalRename(const std::string& sourcePath,
                                    const std::string& destinationPath, const std::string& newName,
                                    const ScanContext& scanContext,
                                    const LocalRenameCallback& callback);
  // The rename candidate of a vanished path whose file id turned up at the
  // complement's path.
  void ProcessRenameCandidate(FSEvent& event, FSEvent& complementEvent, const ScanContext& context);
  // Queues the check of a new path whose file id may name a known entry
  // elsewhere ("CheckRenameByFileIDOnFSEvent").
  void QueueRenameCheck(const FSEvent& event, const std::string& complementPath,
                        const ScanContext& context);
  // The rename check's two steps: the path the file-id map holds for id
  // (disk pool), then what it means on the core thread.
  std::string LookupRenameSource(const SyncFileId& id) const;
  void OnRenameSourceFound(const std::string& foundPath, const FSEvent& event,
                           const std::string& complementPath, const ScanContext& context);

 private:
  // The scan context of the rename the strategy is asked to handle, for
  // ProcessRename, which the strategies call without one.
  const ScanContext* strategyRenameContext_ = nullptr;

 public:
  // ==== End of conflict names and renames ====================================

  // ==== Database load (SyncFilesControllerLoad.cpp) ========================
  // Where the load's entries go; the tree behind it belongs to the caller and
  // is touched only on the loading thread.
  class FilesLoadDestination {
   public:
    virtual ~FilesLoadDestination() = default;
    // Places a copy of the detached entry at path; the placed entry, or null
    // when it cannot be placed.
    virtual SyncFileEntry* InsertEntry(const SyncFileEntry& entry, const PathVector& path) = 0;
    // True drops the row before an entry is built.
    virtual bool SkipPath(const PathVector& path) = 0;
    // Every constructed entry, before it is inserted.
    virtual void PrepareEntry(SyncFileEntry& entry) = 0;
    virtual void OnEntryInserted(SyncFileEntry* entry) = 0;
    // An inserted entry whose row says it replaced a standing version.
    virtual void OnReplacedAStandingVersion(const SyncFileEntry& /*entry*/) {}
  };
  // Reads every row from begin to end (the end holds no row) on a reader
  // thread, checks each row's CRC on a second thread, and builds, checks and
  // inserts the entries on the calling thread. A stop of the controller ends
  // the reading; what was read is still inserted and both threads are joined.
  // Returns the number of entries inserted.
  template <class FileIter>
  uint64_t LoadFilesFrom(FileIter begin, FileIter end, FilesLoadDestination&& destination);
  // Fills tree (empty) from the folder database that InitDb or LoadDb made:
  // the id storages, every row of the files table, the archive's rows, then
  // inodes, order, tree hash and sizes. errors receives the loaded entries
  // that carry file-system errors. Sets databaseLoaded unless a stop cut the
  // load short. The initialisation job's thread.
  void ReadDB(SyncFileEntryTree& tree, std::list<SyncFileEntry*>& errors);
  // The bookkeeping of one entry the load placed in the tree.
  void OnEntryLoaded(SyncFileEntry* entry, std::list<SyncFileEntry*>& errors);
  // The record ReplacedAStandingVersion answers from, taken back for a
  // loaded entry.
  void NoteLoadedReplacedStandingVersion(const SyncFileEntry& entry);
  // Numbers, above the highest inode, every entry of tree that has none.
  void FixInodes(SyncFileEntryTree& tree);
  // Takes back the entry's stamp from the saved ones (by number) into the
  // index, so that a first look after the start compares with it.
  void RestoreDiskStamp(const SyncFileEntry& entry,
                        const std::vector<std::pair<uint64_t, uint64_t>>& saved);
  // What the load found: the highest event id of this agent's own entries,
  // the highest inode, and whether an entry had no inode or waited for a
  // disk operation.
  uint64_t GetMaxOwnOtime() const { return maxOwnOtime_; }
  uint64_t GetMaxInode() const { return nextInode_; }
  bool HasMissingInodes() const { return missingInode_; }
  bool HasPendingDiskOperations() const { return pendingDiskOperations_; }
  // The cut-off of the restart check (NoteEntriesSavedAt); {-1, 0}: none.
  const timespec& GetEntriesSavedAt() const { return entriesSavedAt_; }
  // ==== End of the database load ============================================

 protected:
  // Forces the boolean setting to value, read-only and without a change
  // notice, on the controller's own settings node; its descendants lose their
  // own values of it.
  void ForceSetting(TransferSettings::Key key, bool value);
  void ForceSetting(TransferSettings::Key key, const BencEntity& value);

 private:
  const TransferSettings& Settings() const;
  void InstallStrategy(FilesControllerStrategy::Ptr made);
  // The mutex file's error code; 0 without a mutex file.
  SYNC_ERROR GetMutexFileError() const;
  // The load's step for one row: builds its entry in entry (the caller's
  // detached scratch, kept from row to row, whose descriptor takes the row's
  // path), checks and inserts it; true when it was inserted.
  bool InsertLoadedRow(const ByteVector& key, const ByteVector& image, uint64_t checksum,
                       SyncFileEntry& entry, FilesLoadDestination& destination);
  // Whether both files of the database exist; a lone one is set aside
  // (logged) so that the fresh database made next never meets its rows.
  bool SetAsideLoneDbFile(const std::string& mainPath, const std::string& filesPath);
  // A stored id of this agent (owner 0) that differs from the folder key's
  // becomes the key's again, so that this agent's entries stay its own.
  void CheckStoredPeerID();
  static std::vector<SyncFilesController*>& Registry();
  static inline std::atomic<int64_t> liveCount_{0};

  FilesControllerListener* listener_;
  std::shared_ptr<ShareContext> share_;

  // ==== Entry-job queue, inner state (SyncFilesControllerQueue.cpp) =========
  using QueuedJob = DeferredJob;
  void DrainDeferredJobs();
  // Every deferred folder scan in turn, while the lists are empty.
  void DrainDeferredFolderScans();
  // Starts at most one waiting job.
  void Dispatch();
  void StartJob(QueuedJob queued);
  void LogStep(BaseEntryJob& job, int32_t step) const;
  void HandToDiskPool(QueuedJob& queued);
  void HandToWorkerPool(QueuedJob& queued);
  bool IsSharePrioritized() const;
  // Takes the waiting jobs (and deferred requests) not kept off the lists;
  // the caller destroys them.
  std::vector<QueuedJob> TakeQueuedJobs(bool keepMarked);
  // Marks every live scan aborted with the reason.
  void AbortRunningScans(const char* reason);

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
  std::vector<DeferredFolderScan> deferredFolderScans_;
  // ==== End of the entry-job queue's inner state ============================
  // The relative paths ReplacedAStandingVersion answers for; pruned of
  // applied, replaced and vanished entries once it doubles.
  std::set<std::string> replacedStandingVersions_;
  size_t replacedStandingPruneAt_ = 64;
  std::unique_ptr<SyncFileEntryTree> tree_;
  std::unique_ptr<SyncFileEntryTree> localFilesTree_;
  std::unique_ptr<SyncFileEntryTree> mergeTree_;
  char separator_ = '/';
  bool folderNotifyStarted_ = false;
  uint64_t saveCount_ = 0;
  // The core second (CoreClock::seconds) at which SaveOwnChangeSoon's save
  // is due; -1 when none is.
  int64_t ownChangeSaveDue_ = -1;
  // Set by the load when the set-up failed and there was nothing to load, so
  // that a set-up made later cannot hide stored rows; the core second of the
  // next try.
  bool databaseSetUpRetried_ = false;
  int64_t databaseSetUpRetryAt_ = 0;
  int64_t maxSyncMTime_ = 0;
  // The highest inode number given out or loaded.
  uint64_t nextInode_ = 0;
  uint64_t maxOwnOtime_ = 0;
  bool missingInode_ = false;
  bool pendingDiskOperations_ = false;
  std::atomic<uint64_t> bytesRead_{0};
  std::atomic<uint64_t> indexedBytes_{0};
  std::atomic<uint64_t> indexedFiles_{0};
  std::map<SyncFileId, std::string> fileIds_;
  DiskStampIndex diskStamps_;
  EntryRetryBackoff entryRetries_;
  timespec entriesSavedAt_{-1, 0};
  // The moment before which the entries in memory hold every change on
  // disk (OnEntriesSaveWalkStarted); {0, 0}, nothing, until a load or a
  // scan says more. What the database holds of it, and the save walk's.
  timespec diskSeenAt_{0, 0};
  // No entry came from a database: every entry is this run's, so the first
  // whole-folder scan's start vouches for them from the moment it starts.
  bool entriesOfThisRunOnly_ = true;
  timespec savedDiskSeenAt_{-1, 0};
  timespec walkDiskSeenAt_{-1, 0};
  bool walkVouches_ = false;

  // Set once by Stop or Shutdown; jobs on pool threads read it.
  std::atomic<bool> stopped_{false};
  bool dbClosed_ = false;
  std::string rootPath_;
  // Core seconds at which the last full scan and the last scan of any kind
  // ended; 0 for never (the core clock never reads 0).
  int64_t lastFullScanEnd_ = 0;
  int64_t lastScanEnd_ = 0;
  // Wall-clock seconds before which a file's inode change has had its
  // streams read since (AreStreamsKnownCurrent); 0 for none.
  int64_t streamsReadBefore_ = 0;

 public:
  // ==== Folder notification (SyncFilesControllerNotify.cpp) ================
  // A controller that wants notifications (folder notify started) registers
  // its root with the folder scanner of its bridge type, which then debounces
  // the events the controller posts through NotifyFileChanged and hands them
  // back through HandleFolderEvent. A registration keeps the controller alive
  // until StopFolderNotify. Core thread under the CoreLock.

  // force_file_system_notifications, else the folder_notify probe; a probe
  // without an answer yet counts as supported.
  bool IsFolderNotifySupported() const;
  bool IsNotifyRegistered() const { return notifyRegistered_; }
  bool IsFolderNotifyStarted() const { return folderNotifyStarted_; }
  // Registration waits for the file-system probes of the folder.
  bool IsFolderNotifyAwaitingProbes() const { return notifyAwaitingProbes_; }
  // The scanner of the bridge's type; null without a scanner holder.
  SyncFolderScanner* GetFolderScanner() const;
  // The settings listener's part: a change of
  // enable_file_system_notifications queues the switch job.
  void OnNotifySettingChanged(uint64_t index, const TransferSettings::BaseVal* newValue);

 private:
  // The probes have answered whether the folder's file system notifies.
  bool HaveNotifyProbesRun() const;
  // Runs the probes again on the folder's disk pool (a drive missing at
  // start), then tries the registration once more.
  void QueueNotifyProbes();
  void OnNotifyProbesTaken(const FSProbesController& taken);

  bool notifyRegistered_ = false;
  bool notifyAwaitingProbes_ = false;
  bool notifyProbesQueued_ = false;
  // ==== End of folder notification ==========================================

 public:
  // ==== Archive walk (SyncFilesControllerArchive.cpp) ======================
  // Removed folders are emptied into the folder's archive before they go.
  // The walk works relative to open folders (SafeDirectory): it never follows
  // a link, never leaves the folder's file system and refuses a relative
  // path that is not a plain path down; a link is removed as a link.
  using ArchiveTask = CoTask::BaseTask<std::suspend_never>;
  // Moves each file below relativePath (of the root) into the archive when
  // archiving is on and the archive is ready, deletes everything else, then
  // removes the emptied folders, relativePath's own last. A failure clears
  // ok and leaves the rest in place. Yields to scheduler every few items.
  // With kept, the files of bytes a user made that were never synced
  // (IsUnsyncedUserFile) stay, counted in it, and so do their folders: the
  // caller has taken every file of bytes the tree knows out before (an empty
  // file holds nothing to lose, and goes).
  // The thread that drives scheduler (a job's disk thread).
  ArchiveTask ArchiveFolder(std::string relativePath, bool& ok, CoUtil::Scheduler& scheduler,
                            uint64_t* kept = nullptr);
  // A file left in a folder being removed is a user's, never synced,
  // unless it is one of the agent's download files or the ignore list
  // leaves it out. Any thread.
  bool IsUnsyncedUserFile(const std::string& relativePath) const;
  // The file at path (absolute, inside the folder) into the archive, or
  // deleted as entryType when archiving is off. Disk threads.
  ErrorInfo MoveToArchive(const std::string& path, uint32_t entryType);
  // Deletes the item at path (absolute, inside the folder) of entryType,
  // through a temporary name in the preferences folder where the storage
  // renames. Disk threads.
  ErrorInfo DeleteFile(const std::string& path, uint32_t entryType);
  // The strategy's archive move of one file; false at once for a member
  // that follows its cluster's leader (role above 4).
  // A lost edit noted for the path (below) is told to the listener with
  // the place the version went.
  bool ArchiveFile(const SyncFileInfo& info, const std::string& relativePath,
                   const SyncTrashFolderKey& key, uint64_t value, bool flag);
  // The files whose edit made here a peer's later edit replaces before the
  // peer was known to hold it, by relative path, with the peer's name: the
  // move of the version from here into the archive tells the folder where
  // it went. Any thread.
  void NoteLostLocalEdit(const std::string& relativePath, const std::string& peerName);
  void ForgetLostLocalEdit(const std::string& relativePath);
  std::optional<std::string> TakeLostLocalEdit(const std::string& relativePath);
  // The version from here at relativePath is deleted or written over instead
  // of archived: a lost edit noted for it is told with why.
  void TellLostLocalEditGone(const std::string& relativePath, const std::string& why);
  // Why a replaced version is gone rather than archived, as the user reads it.
  static constexpr const char* kGoneArchiveOff = "the folder keeps no archive";
  static constexpr const char* kGoneTooLarge =
      "it is larger than the archive keeps (max_file_size_for_versioning)";
  // A change of use_synctrash_folder (an absent old value counts as on).
  void OnUseSyncTrashFolderChanged(std::optional<bool> newValue, std::optional<bool> oldValue);

 private:
  // Bounded: a replaced version that never reaches the archive (its
  // download abandoned) must not keep its record for good.
  static constexpr size_t kMaxLostLocalEdits = 4096;
  std::mutex lostLocalEditsLock_;
  std::map<std::string, std::string> lostLocalEdits_;

 public:
  // ==== End of the archive walk =============================================

  // ==== Previous run and service entries (PreviousJobRunContext,
  // SyncFilesControllerVirtual.cpp). Core thread, but the previous run's
  // load on the initialisation job's thread.

  // The previous run of a transfer job, whose database and hashes this run
  // takes over; null for other folders.
  std::shared_ptr<PreviousJobRunContext> previousRunContext;
  // Makes the context from a stored "previous_job_run_context" value (its
  // "fc" dictionary, or itself), or drops it for anything but a dictionary.
  void ResetPreviousRunContext(const BencEntity* stored);
  // A symlink entry directly below the root whose link target is payload;
  // time -1 is now. Saved at once. The entry in the tree.
  SyncFileEntry* CreateServiceEntry(const std::string& payload, const std::string& name,
                                    int64_t time);
  // SetPathForDiskIO with path while the disk path is empty.
  void SetPathForDiskIOIfUnset(const std::string& path);

  // The transfer job's commit: the master's controller makes it, a slave's
  // reads the one its master's tree brought.
  static constexpr const char kCommitEntryName[] = "transfer_job_commit";
  struct CommitInfo {
    ByteVector treeHash;
    int64_t expiration = 0;
    FileEntryWeakPtr entry;
  };
  // The cached commit while its entry lives, else the one the tree's commit
  // entry holds (then cached); none without a commit entry.
  std::optional<CommitInfo> GetCommitInfo();
  // True without a cached commit, and when its entry is gone (the cache is
  // dropped then).
  bool IsCommitOutOfDate();
  bool IsCommitApplied() const { return commit_.has_value(); }
  // For an entry made on this agent before it is inserted (detached: fatal
  // otherwise): a new event time, kept reserved in the tree until the answer
  // is released, and the signature. Null when this agent may not author
  // changes of the folder.
  std::unique_ptr<OtimeReservation> AddEntryToTree(SyncFileEntry* entry);
  // A load's placement of a copy of detached at path in tree: a folder whose
  // row has not come yet is held by a stub. Null when it cannot be placed.
  // parent, when given, is the folder the caller already found or made for
  // path (FindOrMakeLoadedParent).
  static SyncFileEntry* PlaceLoadedEntry(SyncFileEntryTree& tree, const SyncFileEntry& detached,
                                         const PathVector& path, SyncFileEntry* parent = nullptr);
  // The folder of path in tree, with stubs made for the folders missing on
  // the way.
  static SyncFileEntry* FindOrMakeLoadedParent(SyncFileEntryTree& tree, const PathVector& path);
  // ==== End of previous run and service entries =============================

 public:
  // ==== Entry torrents (SyncFilesControllerTorrents.cpp) ====================
  // The torrent layer's authority on the folder's entries: whether a torrent
  // may be loaded for an entry, which torrent a peer is connected to, what
  // ends a download, and the switches and counters torrent jobs read. Core
  // thread under the core lock, but the four counter operations (any thread).

  // The torrent controller the folder's torrents are registered with; null
  // reads the core manager's.
  TorrentController* torrentController = nullptr;
  TorrentController* GetTorrentController() const;
  // A code and the torrent it concerns (none on refusal).
  struct TorrentAnswer {
    SYNC_ERROR code = SE_NO_ERROR;
    std::shared_ptr<BaseTorrentFile> torrent;
  };
  // A non-empty file without hash bytes is unhashed.
  bool NeedsOwnerHash(const SyncFileEntry* entry) const;
  bool IsWaitingOwnerHash(const SyncFileEntry* entry) const;
  int64_t IsUnhashedFile(const SyncFileEntry* entry, int64_t value) const;
  // Whether a torrent may be loaded (torrent null) or connected for entry.
  SYNC_ERROR CanLoadTorrent(SyncFileEntry* entry, const BaseTorrentFile* torrent);
  TorrentAnswer LoadTorrentForEntry(SyncFileEntry* entry, int32_t kind);
  // The piece-wise torrent of the entry, initialised on the folder's pools.
  std::shared_ptr<BaseTorrentFile> MakeFileTorrent(SyncFileEntry* entry, bool hashRequired);
  // The direct torrent of kind for the entry, bound to it, with what it
  // takes of the folder and the agent.
  std::shared_ptr<BaseTorrentFile> MakeDirectTorrent(int32_t kind, SyncFileEntry* entry,
                                                     bool hashRequired);
  // The torrent a peer logging in for entry is connected to.
  TorrentAnswer GetTorrentForPeer(SyncFileEntry* entry, const TorrentLoginRequisites& requisites,
                                  int32_t kind, uint32_t peerVersion);
  // The same by the path the peer named (relative to the folder root): no
  // entry and no code for a path the tree does not hold. A path from a peer
  // with an empty, "." or ".." component, a NUL byte or a component of more
  // than 255 bytes is refused with SE_TORRENT_FILE_NOT_FOUND. torrent, when
  // given, gets the torrent the peer is connected to.
  std::pair<SYNC_ERROR, SyncFileEntry*> GetTorrentForPeerByPath(
      const std::string& path, const TorrentLoginRequisites& requisites, int32_t kind,
      uint32_t peerVersion, std::shared_ptr<BaseTorrentFile>* torrent = nullptr);
  // usable false: another folder downloads the same path.
  struct LoadedTorrent {
    bool usable = true;
    std::shared_ptr<BaseTorrentFile> torrent;
  };
  LoadedTorrent FindLoadedTorrent(const SyncFileEntry* entry) const;
  // The torrent's post-download job, queued; suffixSize is the download
  // file's size when the torrent knows it.
  void OnTorrentFinished(SyncFileEntry* entry, const std::shared_ptr<BaseTorrentFile>& torrent,
                         std::optional<uint64_t> suffixSize);
  void OnPostDownloadWorkFinished(SyncFileEntry* entry, bool ok);
  // A failed completion's look at the destination: on storage that ignores
  // case, with fix_conflicting_paths off, a created entry whose name differs
  // from the one found on disk gets ERROR_CONFLICT_FILENAME; otherwise that
  // kind goes. Core thread.
  void CheckConflictingName(SyncFileEntry* entry, const SyncFileInfo& info);
  // The largest previous version that goes to the archive rather than being
  // deleted: max_file_size_for_versioning MiB. Any thread.
  uint64_t GetMaxVersioningSize() const;
  // The archive takes previous versions (use_synctrash_folder). Any thread.
  bool UsesArchive() const;
  // False stops the torrent.
  bool OnEntryMetadataLoaded(const BaseTorrentFile* torrent, SyncFileEntry* entry,
                             bool metadataPresent, bool metadataApplied);
  // A peer (its short id) says the entry at path carries a bad signature.
  void OnBadSignatureReported(uint32_t peerShortId, const std::string& path);
  void ResignEntry(SyncFileEntry* entry);
  bool AreOppLocksEnabled() const;
  bool IsAsyncIOEnabled() const;
  bool IsAsyncFullFileIndexingEnabled() const;
  bool IsStreamSyncEnabled() const;
  // Whether the streams of a file the tree holds unchanged are known as they
  // are on disk: its inode (st_ctime, which every attribute change moves)
  // last changed before the start of the last whole-folder scan that read
  // the streams of every file it met. A file without a system record is
  // never known. Core thread.
  bool AreStreamsKnownCurrent(const SyncFileInfo& info) const;
  // A change of what the listed streams become (a list, the strategy): no
  // earlier scan and no running one vouches for the streams any more.
  void ForgetStreamsRead();
  void OnTorrentJobCreated();
  void OnTorrentJobDestroyed();
  void OnEntryJobCounted(uint8_t queueClass);
  void OnEntryJobUncounted(uint8_t queueClass);
  int32_t GetLiveTorrentJobs() const { return liveTorrentJobs_.load(); }
  void NotifyArchiveTorrentEvent(SyncFileEntry* entry);
  void NotifyDownloadError(uint64_t bytes, uint32_t value);
  // A torrent of the entry (null when its reference no longer resolves) is
  // gone, with its first error and file-system error: the listener hears
  // of it, an entry still without hash is indexed when forceIndex is set,
  // and its hash goes into the file's metadata when writeMeta is set. One
  // whose entry is gone or not on disk queues the download files' check.
  void OnTorrentReleased(SyncFileEntry* entry, const std::shared_ptr<BaseFileEntryError>& error,
                         const FileEntryFSError& fsError, bool forceIndex, bool writeMeta);
  void StoreTorrentMetadata(const ByteVector& key, const ByteVector& metadata);
  // The piece hashes an unloading torrent gathered for entry, kept under the
  // entry's path digest with its version's identity; nothing without a
  // database.
  void StorePartialMetadata(const SyncFileEntry* entry, const ByteVector& hashes);
  // local takes other's version (hash, size, pieces, otime, owner, signature).
  void AdoptEntryVersion(SyncFileEntry* local, const SyncFileEntry& other, bool keep);
  // A file on disk whose entry took a peer's version: the folder's cluster
  // hears of it through the listener. Folders keep no file-policy cache yet.
  void OnEntryPolicyChanged(SyncFileEntry* entry);
  // Carries source's local state to destination, its newer copy. A name on
  // disk is copied only when it is one safe component, or, with localCall
  // (the virtual kind's own calls), an absolute path; false when one was
  // refused.
  bool CopyEntryState(const SyncFileEntry& source, SyncFileEntry* destination, bool fromDisk,
                      bool localCall = false);
  // Whether new torrents write their downloads straight into the file's
  // place: storage that uploads in parts and cannot rename a download file
  // into place (the object stores).
  // The torrent turns it off for a file below the smallest part or of one
  // piece.
  bool UsesInPlaceDownload() const;
  // Removes what a download left: the storage's unfinished upload of
  // fullPath, then the download file. Gone already counts as removed.
  bool DeleteTempFiles(const std::string& fullPath, const std::string& downloadPath);
  // A name that arrives from a peer may name a file on disk: one component,
  // no "/", "..", NUL byte, at most 255 bytes.
  static bool IsSafeRemoteName(std::string_view name);

 private:
  std::atomic<int32_t> liveTorrentJobs_{0};
  // The chunks of unfinished pieces that the folder's torrents left.
  std::shared_ptr<PartialPiecesStore> partialPiecesStore_;
  // Tells the torrent layer it cannot go on without a metadata run.
  void QueueMetadataCalculation(SyncFileEntry* entry);

 public:
  // ==== End of entry torrents ===============================================

  // ==== Strategy, role and mode changes (SyncFilesControllerStrategyChange.cpp)
  // Changes of key, cluster, role, root and overwrite mode become messages on
  // the entry-job queue, so that no job written for the old strategy runs
  // after a change. Core thread under the core lock.

  // A new strategy for the folder's current key, cluster role and settings
  // (the folder's own job parameters stay); the listener announces the whole
  // tree again.
  void RebuildStrategy();
  void OnFolderKeyChanged(const std::shared_ptr<FolderKey>& key);
  void QueueClusterChange(bool leave, BencEntity clusterInfo);
  void QueueClusterRoleChange(bool leader, std::optional<PeerID> previousLeader,
                              std::optional<PeerID> newLeader);
  bool ChangeRootFolder(const std::string& path);
  bool CanChangeRootFolder() const;
  bool FixInvalidatedFiles(const PathVector& path);
  void QueueOverwriteModeChange(int32_t value);
  void UpdateCluster(int32_t oldRole, const BencEntity& clusterInfo);
  // The messages' handlers.
  void HandleKeyChange(const std::shared_ptr<FolderKey>& key);
  void HandleClusterChange(bool leave, const BencEntity& clusterInfo);
  void HandleClusterRoleChange(int32_t role, const std::optional<PeerID>& previousLeader,
                               const std::optional<PeerID>& newLeader);
  void HandleRootFolderChange(const std::string& path);
  // The transfer's side of a cluster change: makes the cluster object from
  // its information (null: the transfer has none to give).
  using ClusterFactory =
      std::function<std::shared_ptr<const ClusterObject>(const BencEntity& clusterInfo)>;
  ClusterFactory clusterFactory;
  // The folder's cluster object, as the transfer made it.
  std::shared_ptr<const ClusterObject> cluster;
  // The id of the folder's cluster leader, when known.
  std::optional<PeerID> leaderId;
  // ==== End of strategy, role and mode changes ==============================

  // ==== Same-storage probe and bridge switch (SyncFilesControllerStorageProbe.cpp)
  // The members of a High Availability group check that they work on one
  // storage: the leader makes a probe file in the root, the followers look
  // for it. File work runs in function jobs on the folder's disk pool; the
  // check state is the core thread's.

  // A probe's check: the request with what this agent found.
  struct SameStorageCheck {
    Scaleout::SameStorageCheckRequest request;
    bool result = false;
    ErrorInfo error;
    // This agent made the probe file; only such a probe is ever deleted.
    bool ownProbe = false;
    // A failed check was answered once; the same request runs it again.
    bool failureAnswered = false;
  };
  // The features-mask bit (debug options) that lets BreakFSAccess switch a
  // folder to the faulty bridge; without it the request is refused.
  static constexpr uint32_t kBreakFSAccessFeature = 0x00010000;
  // ".fsprobe.<share id hex>.<creator's last two bytes as %04X>".
  std::string MakeSameStorageProbeName(const PeerID& creator) const;
  // Only a probe name of this folder's form is looked at on disk.
  bool IsValidSameStorageProbeName(const std::string& name) const;
  bool GetSameStorageProbe(Scaleout::SameStorageCheckRequest& request);
  // first: done; second: the same storage.
  std::pair<bool, bool> CheckStorageProbe(const Scaleout::SameStorageCheckRequest& request);
  void FinishSameStorageCheck(bool urgent);
  void BreakFSAccess();
  uint8_t GetStorageHealth();
  const std::shared_ptr<SameStorageCheck>& GetSameStorageCheck() const { return sameStorageCheck_; }
  // The outcome of the last storage access check.
  ErrorInfo storageAccessError;
  // The share's High Availability group, for the misconfiguration text.
  std::string groupName;

 private:
  std::shared_ptr<SameStorageCheck> sameStorageCheck_;

 public:
  // ==== End of the same-storage probe and bridge switch =====================
 protected:
  // Reads the commit of the tree's commit entry into the cache; log adds
  // the payload's (masked) log line.
  void LoadCommitFromTree(bool log);
  // The commit last made or read; none until one is.
  std::optional<CommitInfo> commit_;
};
