#include "core/SyncManager.h"

#include <signal.h>

#include <cstring>

#include "cloud/util/CloudStorage.h"
#include "core/AsyncCoreListeners.h"
#include "core/CoreClock.h"
#include "core/EntryController.h"
#include "core/Profiler.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncConfig.h"
#include "core/SyncManagerScheduleHooks.h"
#include "core/SyncMessageThread.h"
#include "crypto/AppSecrets.h"
#include "feedback/FeedbackController.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/DiskIO.h"
#include "fs/IndexingBufferPool.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "gui/webui/desktop/AgentJSApi.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "logging/SyncLogController.h"
#include "net/TrackerController.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"
#include "util/posix/SystemResources.h"

namespace {

// The pause and resume the core manager orders of its transfers.
constexpr int32_t kCorePauseReason = 1;
// How long the crash handler lets the log's writer put out what is queued.
constexpr int64_t kCrashFlushMilliseconds = 100;
constexpr int kCrashSignals[] = {SIGSEGV, SIGILL, SIGBUS, SIGFPE};

// Set by Create, cleared by Destroy, read by any thread.
std::atomic<SyncManager*> gInstance{nullptr};

// The dispositions the crash handler replaced, put back when the manager
// goes. Written on the main thread only.
struct sigaction gPreviousCrashActions[std::size(kCrashSignals)];

// Runs on the faulting thread, possibly while it holds any lock (the log's
// included): only async-signal-safe work. The re-raised signal goes to the
// disposition this handler replaced once the handler returns: the default
// action, or a handler installed before (a sanitizer's, which reports where
// the fault was instead of the process ending without a word).
void CrashHandler(int signalNumber) {
  const int savedErrno = errno;
  LogFlushFromSignal(kCrashFlushMilliseconds);
  AppSecrets::WipeAll();
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    if (kCrashSignals[i] != signalNumber) continue;
    sigaction(signalNumber, &gPreviousCrashActions[i], nullptr);
  }
  raise(signalNumber);
  errno = savedErrno;
}

void InstallCrashHandler() {
  struct sigaction action = {};
  action.sa_handler = CrashHandler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND;
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    sigaction(kCrashSignals[i], &action, &gPreviousCrashActions[i]);
  }
}

void RestoreCrashActions() {
  for (size_t i = 0; i < std::size(kCrashSignals); ++i) {
    sigaction(kCrashSignals[i], &gPreviousCrashActions[i], nullptr);
  }
}

}  // namespace

// The core as the system resources monitor sees it. Core thread.
class SyncManager::ResourcesHost : public SystemResources::Host {
 public:
  explicit ResourcesHost(SyncManager& manager) : manager_(manager) {}

  const TransferSettings& GetSettings() const override { return *manager_.runContext_->settings; }
  const std::vector<BaseTransfer*>& GetTransfers() const override {
    return manager_.transfers_.GetAll();
  }
  std::string GetStoragePath() const override {
    return manager_.config_ != nullptr ? manager_.config_->GetStoragePath() : std::string();
  }
  int64_t GetCoreSecond() const override { return CachedMonotonicSeconds(); }
  int32_t GetDiskIOQueueId() const override {
    return SyncMessageThread::Exists() ? SyncMessageThread::Instance().GetDiskIOQueueId() : -1;
  }
  void TrackJob(Worker::Job& job) override { manager_.AttachJobMonitor(job); }
  void SetFreeSpaceError(int32_t scope, const std::string& text) override {
    manager_.coreState_.SetFreeSpaceScope(scope, text);
  }
  std::vector<BaseTorrentFile*> GetLoadedTorrents() const override {
    return manager_.torrentController_.GetLoadedTorrents();
  }

 private:
  SyncManager& manager_;
};

SyncManager* SyncManager::Create() {
  if (gInstance.load() != nullptr) ASSERT_FATAL();
  auto* manager = new SyncManager();
  {
    ScopedCoreLock lock;
    ListenerList<SyncCoreListener*>::SetTransfers(&manager->transfers_.GetAll());
  }
  gInstance.store(manager);
  return manager;
}

SyncManager* SyncManager::Instance() {
  return gInstance.load();
}

void SyncManager::Destroy() {
  SyncManager* manager = gInstance.load();
  if (manager == nullptr) return;
  // Before anything unloads: the web UI's actions answer that the agent is
  // shutting down from here on.
  manager->jsApi_->Stop();
  // The instance stays reachable while it shuts down (the transfers that
  // unload hand their files controllers to it), and is cleared before any
  // member goes: other threads look it up.
  manager->ShutDownCore();
  {
    ScopedCoreLock lock;
    ListenerList<SyncCoreListener*>::SetTransfers(nullptr);
  }
  gInstance.store(nullptr);
  delete manager;
  {
    ScopedCoreLock lock;
    ListenerList<SyncCoreListener*>::Core().Clear();
  }
  // A files controller left alive would outlive the pools and the log its
  // work relies on.
  if (SyncFilesController::GetLiveCount() != 0) ASSERT_FATAL();
}

SyncManager::SyncManager()
    : transfers_(
          [](BaseTransfer* transfer) {
            FireCoreEvent(&SyncCoreListener::OnTransferAdded, transfer);
          },
          &SyncManager::AttachCoreListeners),
      scheduleHooks_(std::make_unique<ScheduleHooks>(this)),
      bandwidthSchedule_(scheduleHooks_.get()),
      runContext_(std::make_shared<RunContext>()),
      entryController_(std::make_shared<EntryController>()),
      indexingBufferPool_(
          std::make_unique<IndexingBufferPool>(CoreSettings().hashing_memory_limit)) {
  {
    ScopedCoreLock lock;
    ListenerList<SyncCoreListener*>::Core().Add(
        ListenerList<SyncCoreListener*>::Entry(this, "SyncManager"));
    ListenerList<SyncCoreListener*>::Entry(&coreState_, "CoreState").Register();
  }
  archiveCleanup_ = std::make_unique<ArchiveCleanupController>(
      runContext_->settings,
      ArchiveCleanupController::Core{[this] { return diskIO_; },
                                     [] {
                                       return SyncMessageThread::Exists()
                                                  ? SyncMessageThread::Instance().GetDiskIOQueueId()
                                                  : 0;
                                     },
                                     [this] { MarkConfigDirty(); }, nullptr});
  resourcesHost_ = std::make_unique<ResourcesHost>(*this);
  systemResources_ = std::make_unique<SystemResources>(*resourcesHost_);
  // Folders register with the trackers as they load, before the network
  // starts: the servers read this manager's settings from the first.
  Tracker::Controller::Instance().SetRunContext(runContext_);
  CloudStorage::Instance().Init(runContext_);
  InstallCrashHandler();
  jsApi_ = std::make_shared<AgentJSApi>();
}

SyncManager::~SyncManager() {
  indexingBufferPool_->AssertIdleAtStop();
  RestoreCrashActions();
  ScopedCoreLock lock;
  CloudStorage::Instance().Shutdown();
  ListenerList<SyncCoreListener*>::Core().Remove(this);
  if (config_ != nullptr) ListenerList<SyncCoreListener*>::Core().Remove(config_.get());
}

void SyncManager::SetConfig(std::shared_ptr<SyncConfig> config) {
  ASSERT_OR_REPORT(config != config_);
  ScopedCoreLock lock;
  if (config_ != nullptr) ListenerList<SyncCoreListener*>::Entry::Unregister(config_.get());
  config_ = std::move(config);
  if (config_ != nullptr)
    ListenerList<SyncCoreListener*>::Entry(config_.get(), "SyncConfig").Register();
}

void SyncManager::Pause(SuspendState::Source source, int32_t seconds) {
  ScopedCoreLock lock;
  LogDebug(LogCategory::kCore, "paused: %d", source);
  const bool wasRunning = pauseState_.IsEmpty();
  pauseState_.Add(source, seconds, [this](SuspendState::Source expired) { Resume(expired); });
  if (!wasRunning) return;
  FireCoreEvent(&SyncCoreListener::OnPaused);
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    if (!transfer->IsDeletePending()) transfer->Pause(kCorePauseReason, "");
  }
}

void SyncManager::Resume(SuspendState::Source source) {
  ScopedCoreLock lock;
  LogDebug(LogCategory::kCore, "resumed: %d", source);
  pauseState_.Remove(source);
  if (!pauseState_.IsEmpty()) return;
  for (BaseTransfer* transfer : transfers_.GetAll()) transfer->Unpause(kCorePauseReason, "");
  FireCoreEvent(&SyncCoreListener::OnResumed);
}

void SyncManager::SetAgentTags(const AgentTags& tags, bool notify) {
  if (tags == agentTags_) return;
  agentTags_ = tags;
  if (notify) FireCoreEvent(&SyncCoreListener::OnAgentTagsChanged, agentTags_);
  for (BaseTransfer* transfer : transfers_.GetAll()) transfer->OnAgentTagsChanged(agentTags_);
}

void SyncManager::MergeAgentTags(const AgentTags& tags) {
  if (tags == agentTags_) return;
  agentTags_.Update(tags);
  FireCoreEvent(&SyncCoreListener::OnAgentTagsChanged, agentTags_);
  for (BaseTransfer* transfer : transfers_.GetAll()) transfer->OnAgentTagsChanged(agentTags_);
}

void SyncManager::LoadAgentTags(const BencEntity* list) {
  if (list == nullptr) return;
  SetAgentTags(AgentTags::FromSavedJson(*list), true);
}

void SyncManager::SetDebugLogEnabled(bool enabled) {
  DebugOptions* options = DebugOptions::Get();
  if (options == nullptr || !options->ChangeDebugLogEnabled(enabled)) return;
  ScopedCoreLock lock;
  ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnDebugLogEnabledChanged,
                                               enabled);
}
