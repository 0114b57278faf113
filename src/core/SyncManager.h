#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreDumpLimit.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/ErrorInfo.h"
#include "core/EventIdGenerator.h"
#include "core/FolderAdmission.h"
#include "core/LoadProgress.h"
#include "core/NetworkChange.h"
#include "core/ScheduledBaseCoTask.h"
#include "core/SessionStatController.h"
#include "core/SuspendState.h"
#include "core/SyncStateFile.h"
#include "core/TransferRegistry.h"
#include "core/TransferSettings.h"
#include "core/entity-query/AgentTags.h"
#include "fs/Worker.h"
#include "net/NetworkState.h"
#include "net/SyncPacketInfo.h"
#include "orx/BandwidthSchedule.h"
#include "orx/ManagedClient.h"
#include "torrent/TorrentController.h"
#include "transfer/TransferStats.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"
#include "util/CommandLineParser.h"
#include "util/Version.h"
#include "util/linux/FreeHeapRelease.h"
#include "util/posix/PosixThread.h"

class FeedbackController;
class ArchiveCleanupController;
class AsyncCoreListeners;
class EntryController;
class BaseTransfer;
class BencStreamWriter;
class BencodedDict;
class DiskIO;
class DiskIOCache;
class GlobalFileStorage;
class SystemResources;
class DiskLoadController;
class IndexingBufferPool;
class ExecuteScriptJob;
class FolderKey;
class JobActivityMonitor;
class PendingTransferEvents;
class RunContext;
class ScriptLauncher;
class SockAddr;
class SyncConfig;
class SyncFilesController;
class SyncLogController;
class BaseJSApi;
class WorkerPool;
struct FolderParams;

// The process-wide core manager. Start-up creates the one instance before
// anything else of the core exists, starts it (StartCore) and destroys it at
// the end. It owns the core services, the pools and every transfer, and its
// events reach the rest of the agent over the process-wide listener list
// (ListenerList<SyncCoreListener*>::Core), in which it is itself registered as "SyncManager".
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

  // Start: takes the configuration and the command line, reads and applies
  // the saved state, creates the pools and services and starts the core
  // thread. False only when the saved state refuses the start. Main thread.
  bool StartCore(std::shared_ptr<SyncConfig> config, CommandLineParser& commandLine);
  // Replaces the configuration and its registration as a core listener.
  void SetConfig(std::shared_ptr<SyncConfig> config);
  // True while a core manager exists whose saved state has been applied. Any
  // thread, also before Create and after Destroy.
  static bool IsStarted();
  // The command-line overrides of a loaded core state: the console address
  // keys go to the stored console context, every other setting into the
  // stored settings and the console policy's advanced settings. Names used
  // are taken out of commandLine, a dictionary of texts.
  static void ApplyCommandLineOverrides(BencodedDict& state, BencodedDict& commandLine);
  bool IsStopping() const { return stopping_.load(); }

  // Global pause by a suspend source, with a countdown in seconds (0 for
  // none), and its end. Any thread: both take the CoreLock.
  void Pause(SuspendState::Source source, int32_t seconds);
  void Resume(SuspendState::Source source);
  bool IsPaused() const { return pauseState_.IsSuspended(SuspendState::kAnySource); }

  // Agent tags: replaced (told to the listeners when notify), merged (always
  // told), or read from a saved or configured list (null: nothing; its bad
  // elements are skipped). Equal tags change nothing; a change rechecks every
  // transfer's tag conditions. Core thread or CoreLock holder.
  void SetAgentTags(const AgentTags& tags, bool notify);
  void MergeAgentTags(const AgentTags& tags);
  void LoadAgentTags(const BencEntity* list);
  const AgentTags& GetAgentTags() const { return agentTags_; }

  // Debug logging switched on or off, saved to debug.txt; an equal value
  // changes nothing. Any thread.
  void SetDebugLogEnabled(bool enabled);

  // Pools, bind-port check and device name.
  void CreateCorePools();
  static void RecordBindFailure(const SockAddr& address, const char* kind, int errorNumber,
                                const char* errorText);
  void CheckBindPort();
  // Any thread: takes the CoreLock.
  void SetDeviceName(const std::string& name);
  const std::string& GetDeviceName() const { return deviceName_; }

  const std::vector<BaseTransfer*>& GetAllTransfers() const { return transfers_.GetAll(); }
  const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
  SessionStatController& GetSessionStatController() { return sessionStatController_; }
  const std::shared_ptr<EntryController>& GetEntryController() const { return entryController_; }
  // The agent's current download and upload rates, bytes per second: the
  // sums of its transfers' rates. Core thread.
  uint64_t GetDownloadRate() const;
  uint64_t GetUploadRate() const;
  CoreState& GetCoreState() { return coreState_; }
  SuspendState& GetPauseState() { return pauseState_; }
  SuspendState& GetStopState() { return stopState_; }
  EventIdGenerator& GetEventIds() { return eventIds_; }
  const std::shared_ptr<SyncConfig>& GetConfig() const { return config_; }
  const std::shared_ptr<DiskIO>& GetDiskIO() const { return diskIO_; }
  // Deletes the archive folders of transfer-job runs; null once the core
  // has shut down.
  ArchiveCleanupController* GetArchiveCleanupController() const { return archiveCleanup_.get(); }
  // The index of file copies by hash; null before the start and after the
  // shutdown.
  const std::shared_ptr<GlobalFileStorage>& GetGlobalFileStorage() const {
    return globalFileStorage_;
  }
  const std::shared_ptr<WorkerPool>& GetWorkers() const { return workers_; }
  CommandLineParser& GetCommandLine() { return commandLine_; }

  // ---- transfer registry and suspend sources

  // The registry of transfers (core/TransferRegistry.h), which the manager
  // owns. Core thread or CoreLock.

  // Registration tells the core listeners (OnTransferAdded); a new sync
  // folder also gets every core listener into its own list.
  bool AddTransfer(BaseTransfer* transfer) { return transfers_.Add(transfer); }
  void RegisterSyncFolder(BaseTransfer* transfer) { transfers_.AddSyncFolder(transfer); }
  bool RegisterTransferJob(BaseTransfer* transfer) { return transfers_.AddTransferJob(transfer); }
  BaseTransfer* GetTransferById(uint64_t transferId) const {
    return transfers_.GetById(transferId);
  }
  BaseTransfer* GetTransferByJobId(uint64_t jobId) const { return transfers_.GetByJobId(jobId); }
  BaseTransfer* GetTransferByJobRunId(uint64_t jobRunId) const {
    return transfers_.GetByJobRunId(jobRunId);
  }
  BaseTransfer* GetTransferByShareID(const ByteVector& shareId) const {
    return transfers_.GetByShareId(shareId);
  }
  BaseTransfer* FindSyncFolderByShareID(const ByteVector& shareId) const {
    return transfers_.FindSyncFolderByShareId(shareId);
  }
  BaseTransfer* FindSyncFolderByPath(const std::string& path) const {
    return transfers_.FindSyncFolderByPath(path);
  }
  BaseTransfer* FindSyncFolderContaining(const std::string& path) const {
    return transfers_.FindSyncFolderContaining(path);
  }
  bool HasSyncFolderInside(const std::string& path, const BaseTransfer* except) const {
    return transfers_.HasSyncFolderInside(path, except);
  }
  BaseTransfer* FindTransferPosition(uint64_t transferId, size_t* index) const {
    return transfers_.FindSyncFolderPosition(transferId, index);
  }
  // TransferRegistry::Remove, and the saved state marked dirty either way.
  bool RemoveTransfer(BaseTransfer* transfer, bool deleteFiles);
  // Any thread: both take the CoreLock. False (with a non-fatal assertion)
  // for a transfer that is not a registered sync folder.
  bool RemoveSyncFolder(BaseTransfer* transfer, bool deleteFiles);
  bool RemoveSyncFolderById(uint64_t transferId, bool deleteFiles);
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
  const std::vector<BaseTransfer*>& GetSyncFolders() const { return transfers_.GetSyncFolders(); }
  const std::vector<BaseTransfer*>& GetTransferJobs() const { return transfers_.GetTransferJobs(); }
  LoadProgress& GetLoadProgress() { return loadProgress_; }
  TorrentController& GetTorrentController() { return torrentController_; }
  // The system resources monitor: from the manager's construction until the
  // core thread has stopped at shutdown, null afterwards.
  SystemResources* GetSystemResources() { return systemResources_.get(); }
  const std::shared_ptr<ManagedClient>& GetManagedClient() const { return managedClient_; }
  // The run's feedback reports; null before the start and after the shutdown.
  FeedbackController* GetFeedbackController() const { return feedbackController_.get(); }
  // The web UI's script interface, from construction to destruction; the
  // web UI connection keeps a weak reference.
  const std::shared_ptr<BaseJSApi>& GetJSApi() const { return jsApi_; }
  // The user event history; null before the start and after the shutdown.
  SyncLogController* GetSyncLogController() const { return syncLogController_.get(); }
  BandwidthSchedule& GetBandwidthSchedule() { return bandwidthSchedule_; }
  bool IsUploadPausedBySchedule() const { return uploadsPausedBySchedule_; }
  bool IsDownloadPausedBySchedule() const { return downloadsPausedBySchedule_; }
  BaseTransfer* FindTransferByShareId(const ByteVector& shareId) const {
    return transfers_.GetByShareId(shareId);
  }
  BaseTransfer* FindTransferByJobId(uint64_t jobId) const { return transfers_.GetByJobId(jobId); }
  BaseTransfer* FindTransferByJobRunId(uint64_t jobRunId) const {
    return transfers_.GetByJobRunId(jobRunId);
  }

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

  // ---- state file and peer id

  // The core state file (core/SyncStateFile.h) and the peer id's text file
  // in the storage folder.
  static constexpr const char* kStateFileName = SyncStateFile::kFileName;
  static constexpr const char* kPeerIdFileName = "sync.peerid";

  // Appends the state dictionary's entries, version to archive_controller, in
  // their fixed order after the opening "d". The caller holds the CoreLock.
  // False when a transfer's record cannot be written: the body is then
  // incomplete and must not be used.
  bool WriteState(BencStreamWriter& writer);
  // SyncStateFile::SaveIfChanged and Save over WriteState: the periodic save
  // of a changed state, every second tick, and the save now (*error as
  // SyncStateFile::Save gives it).
  bool SaveStateIfChanged();
  bool SaveState(int* error = nullptr);
  // Writes settings.dat (Settings::Save) and gives core state, when the
  // manager exists, the outcome of the write for the file's entry; *error
  // (may be null) as Settings::Save gives it. Without SettingsLock: core
  // state takes the CoreLock, which is taken before it. A failed write is
  // tried again by the seconds tick, kFailedSaveRetrySeconds later.
  static bool SaveSettings(int* error = nullptr);
  // Saves everything now (folder databases, sync.dat when it changed, the
  // settings store). Nothing before the manager has started. The caller
  // holds the CoreLock.
  static void ForceSaveState(const char* reason, bool commitInBackground);
  void MarkConfigDirty() { stateFile_.MarkDirty(); }
  // Reads sync.dat at start (SyncStateFile::Load).
  bool LoadStateFile() { return stateFile_.Load(); }
  // The version of the sync.dat this run loaded (none before the load).
  const Version& GetStoredStateVersion() const { return stateFile_.GetStoredVersion(); }
  // Applies the state LoadStateFile read to the fresh core: identity,
  // globals, transfers, schedules, the console client; fires
  // OnTransfersLoading and OnCoreStarted and writes sync.peerid. Called by
  // the start with the CoreLock held; releases it around the backup of an
  // older state.
  void ApplyState();
  // The start without usable state: a new peer id, the host name as device
  // name, sync.dat and settings.dat written.
  void StartWithEmptyConfig();
  // Makes and keeps a new peer id (the settings store is not saved here).
  void NewPeerID();
  // Creates and initialises the console client from its saved section (may
  // be null), when a configuration is held.
  void InitManagedClient(const BencEntity* consoleSection);

 private:
  void LoadTransferRecords(const BencodedDict& state);
  // One folder record: the folder of its type made and loaded from it, its
  // controller's temporary files cleaned up, the core listeners added and
  // the folder registered. False when it is not loaded; gone then tells
  // that the folder finished its pending deletion and its record goes too.
  bool LoadFolderRecord(const BencEntity& record, int64_t type, bool& gone);
  // A folder record that could not be loaded, written back unchanged.
  void KeepFolderRecord(size_t position, const BencEntity& record, int64_t type);
  // The files of the transfer's tree; 0 before it has size counters.
  static int64_t TransferFileCount(BaseTransfer& transfer);
  void WritePeerIdFile() const;

 public:
  // ---- core services

  // Applies enable_core_dump's mode to the process's core-dump limit; oldMode
  // is the setting's previous value when it changed, none at start.
  void ApplyCoreDumpLimit(int32_t mode, std::optional<int32_t> oldMode);
  // The global job monitor, made from the settings; replaces the previous one.
  void CreateJobActivityMonitor();
  // Hands the monitor's stuck jobs to core state when the list changed since
  // the last call. Core thread, once a second.
  void ReportStuckJobs();
  const std::shared_ptr<JobActivityMonitor>& GetJobActivityMonitor() const {
    return jobActivityMonitor_;
  }
  // Gives the job the generic activity and the global monitor, which then
  // reports the job when it stays too long. Any thread: worker queues call
  // it for every job queued without a living monitor.
  void AttachJobMonitor(Worker::Job& job);
  // The disk cache, sized from diskio_cache_limit and the machine's memory;
  // the same size bounds the shared buffer pool's cache. Replaces the
  // previous one.
  void CreateDiskIOCache();
  const std::shared_ptr<DiskIOCache>& GetDiskIOCache() const { return diskIOCache_; }
  // The disk load controller, bounded by the context's disk_max_parallel_io;
  // replaces the previous one, which must be idle.
  void CreateDiskLoadController(const std::shared_ptr<RunContext>& runContext);
  const std::shared_ptr<DiskLoadController>& GetDiskLoadController() const {
    return diskLoadController_;
  }
  // The agent-wide limit of indexing read buffers (hashing_memory_limit);
  // lives as long as the manager.
  IndexingBufferPool& GetIndexingBufferPool() const { return *indexingBufferPool_; }
  // The script launcher over the manager's run context; made by the start.
  void CreateScriptLauncher();
  // Hands the script job to the launcher. False, the job left with the
  // caller, without a launcher or when it cannot run.
  bool LaunchScript(std::unique_ptr<ExecuteScriptJob>& job);
  const std::shared_ptr<ScriptLauncher>& GetScriptLauncher() const { return scriptLauncher_; }
  // The directory root ("" for none), whatever force says.
  std::string GetDefaultFolderLocation(bool force) const;
  // An empty path clears the root; otherwise the path must be a folder (cloud
  // paths count as folders), else false and nothing changes.
  bool SetDirectoryRoot(const std::string& path);
  // 0 "all", 1 "belowroot".
  // Both take the CoreLock: a reload sets them on the main thread while the
  // core thread checks paths.
  void SetDirectoryRootPolicy(int32_t policy);
  // Paths relative to the root (absolute without a root) that stay allowed.
  void SetDirectoryRootWhitelist(const std::vector<std::string>& whitelist);
  // Parses the process's arguments into the manager's own command line (no
  // option table: every option is taken). The vector must outlive the
  // manager.
  bool ParseCommandLine(int argc, const char* const* argv);
  // Any bit of the log mask besides the standard bit is set. Any thread.
  static bool IsDebugLogEnabled();

  // ---- adding folders and jobs
  // Core thread or CoreLock; the checks report a caller without the lock
  // (non-fatal) and go on.

  // Whether path may be used in mode (PathAccessMode) under the directory
  // root, its policy and the whitelist (core/PathAccess.h); canonical (may be
  // null) receives the canonical form of the path that was judged.
  bool CheckPathAccess(const std::string& path, int32_t mode,
                       std::string* canonical = nullptr) const;

  // Admission of folders and jobs (core/FolderAdmission.h).
  ErrorInfo CheckFolderConflicts(const BaseTransfer* ignore, FolderParams& params) const {
    return admission_.CheckFolderConflicts(ignore, params);
  }
  ErrorInfo CheckPrefsFolderConflict(const ManagedClient::JobEntry& job,
                                     const ManagedClient::JobPathEntry& path,
                                     const std::string& prefsFolderName) const {
    return admission_.CheckPrefsFolderConflict(job, path, prefsFolderName);
  }
  // Out of line: the result's deleter needs the whole BaseTransfer.
  std::unique_ptr<BaseTransfer> CreateFolderObject(uint32_t kind, ErrorInfo& error);
  BaseTransfer* AddFolder(FolderParams& params, ErrorInfo& error, const BencodedDict* settings) {
    return admission_.AddFolder(params, error, settings);
  }
  ErrorInfo AddFolderWithSecret(BaseTransfer* folder, FolderParams& params,
                                const BencodedDict* settings) {
    return admission_.AddFolderWithSecret(folder, params, settings);
  }
  ErrorInfo AddFolderWithKey(BaseTransfer* folder, FolderParams& params,
                             const BencodedDict* settings) {
    return admission_.AddFolderWithKey(folder, params, settings);
  }
  BaseTransfer* CreateTransferJob(int32_t type, std::shared_ptr<FolderKey> key,
                                  const std::string& path, ErrorInfo& error,
                                  const BencodedDict* settings, bool preMove = false) {
    return admission_.CreateTransferJob(type, std::move(key), path, error, settings, preMove);
  }
  // Joins the announcements (OnTransferAdded) of the transfers added from now
  // on into one batch (TransferRegistry::JoinNewBatch).
  std::shared_ptr<PendingTransferEvents> JoinNewJobsEntriesEvents() {
    return transfers_.JoinNewBatch();
  }
  // Removes the expired transfer jobs beyond keep_expired_transfer_num (0
  // keeps all), those that expired first.
  void PruneExpiredTransferJobs();
  // Takes the CoreLock. Removes the folder and, unless it is a local copy
  // itself, its local copies (the local folders of its share); the paths of
  // those removed, in order.
  std::vector<std::string> RemoveFolderWithLocalCopies(BaseTransfer* folder, bool deleteFiles);

  // At shutdown: a batch under way is never announced.
  void DropPendingTransferAnnouncements() { transfers_.DropPendingAnnouncements(); }

  // ---- settings changes

  // The pseudo index under which settings-store keys pass the restart
  // tracking; no transfer setting has it.
  static constexpr uint64_t kSettingsStoreIndex = TransferSettings::kKeyCount;

  // A change of the effective value of an agent-level transfer setting, told
  // by the global settings node: the few settings that act at once are
  // applied, and a setting that takes effect only after a core restart is
  // tracked against the value the core runs with. Core thread or CoreLock
  // holder, like every handler of this block.
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                 const TransferSettings::BaseVal* oldValue) override;
  // A settings-store key changed: tracked like a transfer setting when it
  // needs a core restart; "net.enable_utp2" makes every folder, then every
  // job, reload its discovery settings.
  void OnSettingChanged(const ChangedSetting& key, const std::string& oldValue,
                        const std::string& newValue) override;
  // Some setting changed since the start takes effect only after a core
  // restart (the local API's restartRequired).
  bool IsCoreRestartRequired() const { return !restartRequired_.empty(); }
  // The names of those settings, in byte order.
  std::vector<std::string> GetRestartRequiredSettings() const;

  // Makes node the agent-level settings node of the run context; the
  // configuration puts a child of its values node there. The values the
  // manager's node held itself move to the new node, except where the new
  // chain holds a read-only value. A manager that listens to its node
  // listens to the new one instead, and hears of every setting whose value
  // the change of node changed. Takes the CoreLock.
  void SetGlobalTransferSettings(std::shared_ptr<TransferSettings> node);
  // The directory-root policy and the folder whitelist (paths below the
  // directory root, or absolute without one).
  int32_t GetDirectoryRootPolicy() const { return directoryRootPolicy_; }
  const std::vector<std::string>& GetDirectoryWhitelist() const { return directoryRootAllowed_; }

  // ---- second tick

  // The core's once-a-second work, in an order later steps rely on: the
  // transfers (unless the stop state holds a source), the folder
  // discoveries (SyncDiscovery::TickAll), the pause then stop
  // states' countdowns, the periodic save of sync.dat, the transfer totals,
  // OnSecondsTick to every core listener with this second's wall-clock time,
  // then the core services. Nothing once the manager is stopping. Core
  // thread, CoreLock held.
  void SecondsTick();

  // ---- shutdown
  // The destructor runs the "shutdown" coroutine on the core thread (when it
  // was started) and waits for it: every transfer unloaded, the state saved,
  // the files controllers being unloaded saved once idle, the torrent session
  // and the network stopped, the connection pools drained.

  using CoreCoroutine = NetworkChange::CoreCoroutine;
  using CoreCoTask = NetworkChange::CoreCoTask;

  // The shutdown coroutine; sets done when it finishes. Core thread only
  // (fatal otherwise).
  CoreCoroutine DoShutdownTask(CoUtil::Scheduler& scheduler, std::promise<void>& done);
  // Saves sync.dat when the manager has started (a failure is logged), then
  // deletes every transfer, lets a batch of new transfers go unannounced and
  // drops the console client.
  void DoShutdown();
  // One pass over the files controllers being unloaded: each idle one saves
  // and closes its database and is let go; each busy one is logged, at most
  // once per core second however often the pass runs. Core thread.
  void SaveIdleUnloadedControllers();
  bool HasUnloadingFilesControllers() const { return !unloadingFilesControllers_.empty(); }

  // ---- network change
  // A network change reloads the network in one coroutine task,
  // "SyncManager::ChangeNetwork": the transfers and the network stop, the
  // connection pools drain, the network starts again and the transfers that
  // the new network admits start. Core thread, unless said otherwise.

  // The change task (core/NetworkChange.h).
  void ScheduleNetworkChange(NetworkState::ConnectionType type) { networkChange_.Schedule(type); }
  bool ChangeNetwork(NetworkState::ConnectionType type) { return networkChange_.Change(type); }
  bool IsNetworkChangeRunning() const { return networkChange_.IsRunning(); }
  // The start half of a reload; nothing for NO_NETWORK.
  void StartNetwork(NetworkState::ConnectionType type);
  // The stop half, shared with the shutdown: the console client and the
  // torrent session's network stop.
  CoreCoroutine StopNetwork(CoUtil::Scheduler& scheduler);
  // net_default_timeout of the agent's settings, in seconds.
  int64_t GetNetDefaultTimeout() const;

  // The LAN intake (NetworkChange::OnLanPacket; any network thread).
  static constexpr int64_t kMaxQueuedLanPackets = NetworkChange::kMaxQueuedLanPackets;
  bool OnLanPacket(const SockAddr& source, const SockAddr& local, const uint8_t* bytes,
                   size_t length) {
    return networkChange_.OnLanPacket(source, local, bytes, length);
  }
  // A LAN packet on the core thread: dropped while the transfers are
  // stopped; otherwise its dictionary, when it parses, is offered to the
  // folder discoveries.
  void ProcessLanPacket(const ByteVector& bytes, const SyncPacketInfo& origin);
  // Packets posted and not yet run or dropped, and those refused since start.
  static int64_t GetQueuedLanPackets() { return NetworkChange::GetQueuedLanPackets(); }
  static uint64_t GetDroppedLanPackets() { return NetworkChange::GetDroppedLanPackets(); }

  // ---- folder scans
  // Run once a core second with the CoreLock held; nothing is kept between
  // calls, and no call waits for a scan.

  // Starts the folders' scans that are due, by the strategy that
  // parallel_indexing (read at every call) chooses.
  void ScheduleFolderScans();
  // Every folder whose periodic scan is due by this second starts it, all
  // at once. Initial scans are left to their due time.
  void StartDueScans();
  // Folders whose initial indexing is prioritised, and with
  // force_start_initial_indexing every folder whose initial scan is pending,
  // start it at once ("Initial scan"). A periodic scan starts only in a
  // second in which no folder scans (trash scans included) and no initial
  // scan started, for the one folder due earliest before this second.
  void ScheduleNextScan();

 private:
  // Tests place transfers and read the save mark through it.
  friend struct SyncManagerTestPeer;

  SyncManager();

  // The destructor's steps before the members go.
  void ShutDownCore();
  // Runs the "shutdown" coroutine on the core thread, waits for it, then
  // stops and joins the core thread.
  void RunShutdownTask();
  // A new sync folder gets every core listener into its own list, each told
  // OnTransferJobRegistered.
  static void AttachCoreListeners(BaseTransfer* folder);
  // The reload coroutine of a network change to type.
  CoreCoroutine ReloadNetwork(CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type);

  // Members in the order of the core manager's table; those of services
  // not built yet are absent.
  std::shared_ptr<SyncConfig> config_;
  std::string deviceName_;
  TransferRegistry transfers_;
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
  std::string volumeId_;
  PosixThread coreThread_;
  PosixThread profilerThread_;
  LoadProgress loadProgress_;
  // Core second of the last "unloading transfer" line.
  int64_t lastUnloadLogSecond_ = 0;
  // Process-wide, so that IsStarted on any thread never reads an instance
  // that Destroy may be deleting; cleared before the instance goes.
  static inline std::atomic<bool> started_{false};
  int64_t startSecond_ = 0;
  std::unique_ptr<AsyncCoreListeners> asyncCoreListeners_;
  SessionStatController sessionStatController_;
  CommandLineParser commandLine_{nullptr, 0};
  EventIdGenerator eventIds_;
  std::string directoryRoot_;
  int32_t directoryRootPolicy_ = 0;
  std::vector<std::string> directoryRootAllowed_;
  std::shared_ptr<ManagedClient> managedClient_;
  std::unique_ptr<FeedbackController> feedbackController_;
  // What the bandwidth schedule acts on (SyncManagerSchedule.cpp), then the
  // schedule.
  class ScheduleHooks;
  std::unique_ptr<ScheduleHooks> scheduleHooks_;
  BandwidthSchedule bandwidthSchedule_;
  CoreState coreState_;
  // After the core state it reports to.
  SyncStateFile stateFile_{coreState_};
  TorrentController torrentController_;
  // What the monitor asks of the core (SyncManagerResources.cpp), then the
  // monitor.
  class ResourcesHost;
  std::unique_ptr<ResourcesHost> resourcesHost_;
  std::unique_ptr<SystemResources> systemResources_;
  std::unique_ptr<SyncLogController> syncLogController_;
  std::shared_ptr<BaseJSApi> jsApi_;
  FreeHeapRelease freeHeapRelease_;
  std::shared_ptr<RunContext> runContext_;
  // Made by the constructor; started, ticked and cleared with the core.
  std::shared_ptr<EntryController> entryController_;
  std::shared_ptr<DiskIO> diskIO_;
  // Goes before the disk I/O service closes.
  std::unique_ptr<ArchiveCleanupController> archiveCleanup_;
  std::shared_ptr<GlobalFileStorage> globalFileStorage_;
  std::shared_ptr<WorkerPool> workers_;
  AgentTags agentTags_;

  // Core services.
  CoreDumpLimit coreDumpLimit_;
  std::shared_ptr<JobActivityMonitor> jobActivityMonitor_;
  // Guards the replacement of jobActivityMonitor_ against AttachJobMonitor
  // on other threads; the core thread reads it without.
  std::mutex jobActivityMonitorMutex_;
  std::shared_ptr<DiskIOCache> diskIOCache_;
  std::shared_ptr<DiskLoadController> diskLoadController_;
  const std::unique_ptr<IndexingBufferPool> indexingBufferPool_;
  std::shared_ptr<ScriptLauncher> scriptLauncher_;
  uint64_t launchedScripts_ = 0;
  // When a failed write of settings.dat is tried again (monotonic seconds;
  // 0: none is due). Any thread.
  std::atomic<int64_t> settingsSaveRetryAt_{0};

  // After the services it reads at each admission.
  FolderAdmission admission_{transfers_, runContext_, diskIO_, scriptLauncher_,
                             [this] { MarkConfigDirty(); }};

  // Settings changes: for each setting that waits for a core restart, the
  // value the core runs with.
  std::map<std::string, std::unique_ptr<TransferSettings::BaseVal>> restartRequired_;

  // Network change and LAN intake; its stop mirror follows the stop state.
  NetworkChange networkChange_{
      [this](CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type) {
        return ReloadNetwork(scheduler, type);
      },
      stopping_};
};

// Asks the agent to quit with the exit code and reason (logged as "Quit
// reason: %s"); force spares the desktop UI's confirmation. The request
// travels through the core thread to the main loop. Any thread; each request
// posts its own message.
void RequestQuit(int32_t exitCode, const std::string& reason, bool force);

// The exit code and reason of the last quit request (0 and empty before
// any), which the shutdown's history record tells. Any thread.
struct QuitRequest {
  int32_t exitCode = 0;
  std::string reason;
};
QuitRequest GetQuitRequest();

template <typename... Params, typename... Args>
void SyncManager::FireCoreEvent(void (SyncCoreListener::*operation)(Params...), Args&&... args) {
  ScopedCoreLock lock;
  ListenerList<SyncCoreListener*>::Core().Fire(operation, std::forward<Args>(args)...);
}
