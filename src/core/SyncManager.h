#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/EventIdGenerator.h"
#include "core/LoadProgress.h"
#include "core/SuspendState.h"
#include "core/TransferSettings.h"
#include "torrent/TorrentController.h"
#include "transfer/TransferStats.h"
#include "util/ByteVector.h"
#include "util/CommandLineParser.h"
#include "util/posix/PosixThread.h"
#include "util/posix/SystemResources.h"

class BaseTransfer;
class BencodedDict;
class DiskIO;
class ManagedClient;
class RunContext;
class SockAddr;
class SyncConfig;
class SyncFilesController;
class WorkerPool;

// The process-wide core manager. Start-up creates the one instance before
// anything else of the core exists, starts it (StartCore) and destroys it at
// the end. It owns the core services, the pools and every transfer, and its
// events reach the rest of the agent over the process-wide listener list
// (ListenerList::Core), in which it is itself registered as "SyncManager".
//
// Threads: created, started and destroyed on the main thread. Its state
// belongs to the core thread, or to a thread that holds the CoreLock;
// operations that take the lock themselves say so.
class SyncManager : public SyncCoreListener, public TransferSettings::CallbackListener {
 public:
  // Makes the instance; a second one while it exists is fatal.
  static SyncManager* Create();
  // The instance, or null before Create and after Destroy.
  static SyncManager* Instance();
  // Tells the listeners (OnShutdown), stops the core thread, lets the pools
  // and services go, empties the process-wide listener list and deletes the
  // instance. Nothing when there is none.
  static void Destroy();

  virtual ~SyncManager();
  SyncManager(const SyncManager&) = delete;
  SyncManager& operator=(const SyncManager&) = delete;

  // Fires operation on every core listener in list order, under the CoreLock.
  template <typename... Params, typename... Args>
  static void FireCoreEvent(void (SyncCoreListener::*operation)(Params...), Args&&... args);

  // The console connection's events reach core state directly; the manager
  // has nothing to add.
  void OnManagementConnectionStateChanged(int, const std::string&) override {}
  void OnManagementConnectionError(SYNC_ERROR, const std::string&) override {}
  void OnTransferSettingsChanged(uint64_t, const TransferSettings::BaseVal*,
                                 const TransferSettings::BaseVal*) override {}

  // Start: takes the configuration and the command line, reads and applies
  // the saved state, creates the pools and services and starts the core
  // thread. False only when the saved state refuses the start. Main thread.
  bool StartCore(std::shared_ptr<SyncConfig> config, CommandLineParser& commandLine);
  // Replaces the configuration and its registration as a core listener.
  void SetConfig(std::shared_ptr<SyncConfig> config);
  bool IsStarted() const { return started_.load(); }
  bool IsStopping() const { return stopping_.load(); }

  // Global pause by a suspend source, with a countdown in seconds (0 for
  // none), and its end. Any thread: both take the CoreLock.
  void Pause(SuspendState::Source source, int32_t seconds);
  void Resume(SuspendState::Source source);
  bool IsPaused() const { return pauseState_.IsSuspended(SuspendState::kAnySource); }

  // Debug logging switched on or off, saved to debug.txt. Any thread.
  void SetDebugLogEnabled(bool enabled);

  // Pools, bind-port check and device name.
  void CreateCorePools();
  static void RecordBindFailure(const SockAddr& address, const char* kind, int errorNumber,
                                const char* errorText);
  void CheckBindPort();
  // Any thread: takes the CoreLock.
  void SetDeviceName(const std::string& name);
  const std::string& GetDeviceName() const { return deviceName_; }

  const std::vector<BaseTransfer*>& GetAllTransfers() const { return allTransfers_; }
  const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
  CoreState& GetCoreState() { return coreState_; }
  SuspendState& GetPauseState() { return pauseState_; }
  SuspendState& GetStopState() { return stopState_; }
  EventIdGenerator& GetEventIds() { return eventIds_; }
  const std::shared_ptr<SyncConfig>& GetConfig() const { return config_; }
  const std::shared_ptr<DiskIO>& GetDiskIO() const { return diskIO_; }
  const std::shared_ptr<WorkerPool>& GetWorkers() const { return workers_; }
  CommandLineParser& GetCommandLine() { return commandLine_; }

  // ---- transfer registry and suspend sources (4.121, 4.124)

  // The registry of transfers, which the manager owns: every transfer, with
  // the sync folders and the transfer jobs as views, each list sorted by
  // priority, highest first. Core thread or CoreLock; the finders and
  // AddTransfer report a caller without the lock (non-fatal) and go on.

  // False for null or a transfer already registered; tells the core
  // listeners (OnTransferAdded).
  bool AddTransfer(BaseTransfer* transfer);
  void RegisterSyncFolder(BaseTransfer* transfer);
  bool RegisterTransferJob(BaseTransfer* transfer);
  // The first match in priority order, or null. The share id finders skip
  // the local-sync copy of a share.
  BaseTransfer* GetTransferById(uint64_t transferId) const;
  BaseTransfer* GetTransferByJobId(uint64_t jobId) const;
  BaseTransfer* GetTransferByJobRunId(uint64_t jobRunId) const;
  BaseTransfer* GetTransferByShareID(const ByteVector& shareId) const;
  BaseTransfer* FindSyncFolderByShareID(const ByteVector& shareId) const;
  // The sync folder whose path is path, byte for byte.
  BaseTransfer* FindSyncFolderByPath(const std::string& path) const;
  // The first sync folder with a files controller whose folder (or virtual
  // folder) holds path below it; its virtual folder may also be path itself.
  BaseTransfer* FindSyncFolderContaining(const std::string& path) const;
  // The sync folder with that id; index (may be null) gets its rank.
  BaseTransfer* FindTransferPosition(uint64_t transferId, size_t* index) const;
  // Removes and deletes a registered transfer (an unregistered one is
  // fatal). False, with the transfer kept, when it must first delete its
  // files. Marks the saved state dirty either way.
  bool RemoveTransfer(BaseTransfer* transfer, bool deleteFiles);
  // Any thread: both take the CoreLock. False (with a non-fatal assertion)
  // for a transfer that is not a registered sync folder.
  bool RemoveSyncFolder(BaseTransfer* transfer, bool deleteFiles);
  bool RemoveSyncFolderById(uint64_t transferId, bool deleteFiles);
  // The next per-second check of the saved state compares at once, so that
  // a change is saved soon.
  void MarkConfigDirty() { lastSaveCheck_ = 0; }
  // Keeps the controller of a transfer that unloads until it is idle.
  void AddUnloadingFilesController(std::shared_ptr<SyncFilesController>&& controller);
  // Shutdown steps: every transfer unloaded (polled), their I/O stopped,
  // their unloading.
  bool AreTransfersUnloaded();
  void StopTransfersIO();
  void UnloadTransfers();
  // Once a second: the totals over the transfers and the syncing flag.
  void UpdateTransferTotals();
  // The totals and the usage statistics back to zero (console reset).
  void ResetTransferTotals();
  const TransferStats& GetTransferTotals() const { return transferTotals_; }
  bool IsSyncing() const { return syncing_; }
  const std::vector<BaseTransfer*>& GetSyncFolders() const { return syncFolders_; }
  const std::vector<BaseTransfer*>& GetTransferJobs() const { return transferJobs_; }
  LoadProgress& GetLoadProgress() { return loadProgress_; }
  TorrentController& GetTorrentController() { return torrentController_; }
  SystemResources& GetSystemResources() { return systemResources_; }
  const std::shared_ptr<ManagedClient>& GetManagedClient() const { return managedClient_; }

  // Suspend sources that stop every transfer (any thread: both take the
  // CoreLock). Stop with a countdown in seconds (0 for none) after which
  // the source starts again by itself; the transfers restart once no source
  // is left, those the current network admits.
  void Start(SuspendState::Source source);
  void Stop(SuspendState::Source source, int32_t seconds);
  // The bandwidth schedule's switches for every transfer. Core thread.
  void SetUploadPaused(bool paused);
  void SetDownloadPaused(bool paused);
  // Bytes per second the console is told: 0 while paused, -1 for no limit.
  int64_t GetEffectiveUploadLimit() const;
  int64_t GetEffectiveDownloadLimit() const;

  // ---- state file and peer id (4.112)

  // ---- core services (4.125)

 private:
  SyncManager();

  // Members in the order of the core manager's table; those of services
  // not built yet are absent.
  std::shared_ptr<SyncConfig> config_;
  std::shared_ptr<BencodedDict> loadedState_;
  uint32_t storedVersion_[4] = {0, 0, 0, 0};
  std::string deviceName_;
  std::vector<BaseTransfer*> allTransfers_;
  std::vector<BaseTransfer*> transferJobs_;
  std::vector<BaseTransfer*> syncFolders_;
  std::vector<std::shared_ptr<SyncFilesController>> unloadingFilesControllers_;
  int64_t lastIdleWaitSecond_ = 0;
  TransferStats transferTotals_;
  bool transferTotalsValid_ = true;
  SuspendState stopState_;
  SuspendState pauseState_;
  bool syncing_ = false;
  bool uploadsPausedBySchedule_ = false;
  bool downloadsPausedBySchedule_ = false;
  bool transfersLoadingAnnounced_ = false;
  std::atomic<bool> stopping_{false};
  ByteVector lastSavedStateDigest_;
  int64_t lastSaveCheck_ = 0;
  std::string volumeId_;
  PosixThread coreThread_;
  PosixThread profilerThread_;
  LoadProgress loadProgress_;
  // Core second of the last "unloading transfer" line.
  int64_t lastUnloadLogSecond_ = 0;
  std::atomic<bool> started_{false};
  int64_t startSecond_ = 0;
  CommandLineParser commandLine_{nullptr, 0};
  EventIdGenerator eventIds_;
  std::string directoryRoot_;
  int32_t directoryRootPolicy_ = 0;
  std::vector<std::string> directoryRootAllowed_;
  std::shared_ptr<ManagedClient> managedClient_;
  CoreState coreState_;
  TorrentController torrentController_;
  SystemResources systemResources_;
  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<WorkerPool> workers_;
};

template <typename... Params, typename... Args>
void SyncManager::FireCoreEvent(void (SyncCoreListener::*operation)(Params...), Args&&... args) {
  ScopedCoreLock lock;
  ListenerList::Core().Fire(operation, std::forward<Args>(args)...);
}
