#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreDumpLimit.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/EventIdGenerator.h"
#include "core/SuspendState.h"
#include "core/TransferSettings.h"
#include "transfer/TransferStats.h"
#include "util/ByteVector.h"
#include "util/CommandLineParser.h"
#include "util/posix/PosixThread.h"

class BaseTransfer;
class BencodedDict;
class DiskIO;
class DiskIOCache;
class DiskLoadController;
class ExecuteScriptJob;
class JobActivityMonitor;
class ManagedClient;
class RunContext;
class ScriptLauncher;
class SockAddr;
class SyncConfig;
class SyncFilesController;
class WorkerPool;

namespace Worker {
class Job;
}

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
  // Progress of the state loading at start, read by the local API.
  struct LoadProgress {
    int64_t startMicroseconds = 0;
    int64_t transfersTotal = 0;
    std::atomic<int64_t> transfersLeft{0};
    std::atomic<int64_t> entriesLoaded{0};
    std::atomic<int64_t> entriesTotal{0};
  };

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

  // ---- state file and peer id (4.112)

  // ---- core services (4.125)

  // Applies enable_core_dump's mode to the process's core-dump limit; oldMode
  // is the setting's previous value when it changed, none at start.
  void ApplyCoreDumpLimit(int32_t mode, std::optional<int32_t> oldMode);
  // The global job monitor, made from the settings; replaces the previous one.
  void CreateJobActivityMonitor();
  const std::shared_ptr<JobActivityMonitor>& GetJobActivityMonitor() const {
    return jobActivityMonitor_;
  }
  // Gives the job the generic activity and the global monitor, which then
  // reports the job when it stays too long.
  void WatchJob(Worker::Job& job);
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
  void SetDirectoryRootPolicy(int32_t policy) { directoryRootPolicy_ = policy; }
  // Parses the process's arguments into the manager's own command line (no
  // option table: every option is taken). The vector must outlive the
  // manager.
  bool ParseCommandLine(int argc, const char* const* argv);
  // Any bit of the log mask besides the standard bit is set. Any thread.
  static bool IsDebugLogEnabled();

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
  void SetDirectoryWhitelist(std::vector<std::string> whitelist) {
    directoryRootAllowed_ = std::move(whitelist);
  }
  const std::vector<std::string>& GetDirectoryWhitelist() const { return directoryRootAllowed_; }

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
  std::atomic<bool> started_{false};
  int64_t startSecond_ = 0;
  CommandLineParser commandLine_{nullptr, 0};
  EventIdGenerator eventIds_;
  std::string directoryRoot_;
  int32_t directoryRootPolicy_ = 0;
  std::vector<std::string> directoryRootAllowed_;
  std::shared_ptr<ManagedClient> managedClient_;
  CoreState coreState_;
  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<WorkerPool> workers_;

  // Core services.
  CoreDumpLimit coreDumpLimit_;
  std::shared_ptr<JobActivityMonitor> jobActivityMonitor_;
  std::shared_ptr<DiskIOCache> diskIOCache_;
  std::shared_ptr<DiskLoadController> diskLoadController_;
  std::shared_ptr<ScriptLauncher> scriptLauncher_;
  uint64_t launchedScripts_ = 0;

  // Settings changes: for each setting that waits for a core restart, the
  // value the core runs with.
  std::map<std::string, std::unique_ptr<TransferSettings::BaseVal>> restartRequired_;
};

// Asks the agent to quit with the exit code and reason (logged as "Quit
// reason: %s"); force spares the desktop UI's confirmation. The request
// travels through the core thread to the main loop. Any thread; each request
// posts its own message.
void RequestQuit(int32_t exitCode, const std::string& reason, bool force);

template <typename... Params, typename... Args>
void SyncManager::FireCoreEvent(void (SyncCoreListener::*operation)(Params...), Args&&... args) {
  ScopedCoreLock lock;
  ListenerList::Core().Fire(operation, std::forward<Args>(args)...);
}
