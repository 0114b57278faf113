// Creation, loading, the run state, keys, the files controller's install and
// unload, shutdown, removal and destruction of a transfer.

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "net/DiscoverySettings.h"
#include "net/KnownHosts.h"
#include "net/NetworkState.h"
#include "net/SyncDiscovery.h"
#include "net/util/NetworkInterfaces.h"
#include "orx/TransferEventHandler.h"
#include "scale/ClusterTransfer.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferLocksHost.h"
#include "util/BencodedDict.h"

namespace {

constexpr uint32_t kPausedGlobal = FolderState::kPausedGlobal;
constexpr uint32_t kStoppedGlobal = FolderState::kStoppedGlobal;
// Added when a pause stops the transfer, removed by the matching start.
constexpr uint32_t kStoppedByPause = 0x2;
// The agent-wide stop source that spares folders waiting for deletion.
constexpr SuspendState::Source kStopSparingDeletePending = 2;
// The condition holder's one registration, and its key in the core state.
constexpr const char* kPauseIfKey = "pause_if";
// Settings flag: fixed at the transfer's creation.
constexpr uint32_t kCreationFixed = 0x200;

}  // namespace

// Prefers the manager set on this transfer and falls back to the process-wide instance. The result
// can still be null, which is why the callers here test it before use.
SyncManager* BaseTransfer::Manager() const {
  return manager_ != nullptr ? manager_ : SyncManager::Instance();
}

// Without a manager there is nobody to have paused the agent, so the answer is false.
bool BaseTransfer::IsAgentPaused() const {
  SyncManager* manager = Manager();
  return manager != nullptr && manager->GetPauseState().IsSuspended(SuspendState::kAnySource);
}

// A missing network counts as a stop, whatever the manager says. After that one stop source is
// enough, except source 2, which is skipped while this folder waits for deletion. With sources {2}
// and a pending deletion the answer is false; with any second source beside it, true.
bool BaseTransfer::IsAgentStopped() const {
  if (NetworkState::Get().type == NetworkState::NO_NETWORK) return true;
  SyncManager* manager = Manager();
  if (manager == nullptr) return false;
  for (const SuspendState::Source source : manager->GetStopState().GetSources()) {
    if (source != kStopSparingDeletePending || !IsDeletePending()) return true;
  }
  return false;
}

// The key goes in before Init runs, because Init builds the share context from folderKey. A
// missing key or secret raises the error and returns before anything is created.
bool BaseTransfer::InitWithKey(const std::shared_ptr<FolderKey>& key,
                               const std::shared_ptr<DiskIO>& diskIO,
                               const ListenerList<SyncCoreListener*>* listeners, uint32_t fcFlags,
                               const BencodedDict* settingsDict, const MCInfo& info) {
  if (!key || !key->GetSecret()) {
    RaiseTransferError(kKeyErrorScope, SE_SM_INVALID_SECRET, std::string());
    return false;
  }
  SetFolderKey(key);
  return Init(diskIO, listeners, fcFlags, settingsDict, info);
}

bool BaseTransfer::Init(const std::shared_ptr<DiskIO>& diskIO,
                        const ListenerList<SyncCoreListener*>* listeners, uint32_t fcFlags,
                        const BencodedDict* settingsDict, const MCInfo& info) {
  OnSettingsLoaded();
  CreateScheduledTasks();
  if (listeners != nullptr) AddListenersOf(*listeners);
  SetMCInfo(info);
  diskIO_ = diskIO;
  dateAdded_ = static_cast<uint64_t>(CachedWallClockSeconds());
  transferSize_ = std::make_shared<TransferSize>();
  CreateShareContext();
  peersPolicyErrors.Bind(folderState);
  // A folder waiting for deletion does not take over the agent's pause. The stop value needs no
  // such test here, since IsAgentStopped already makes the exception for its one source.
  folderState->SetInitialState(!IsDeletePending() && IsAgentPaused(), IsAgentStopped());
  // A transfer that already has an id gets just the cluster object. SetupCluster would also call
  // GenerateFolderId and apply the shared locks servers.
  if (transferId != 0) {
    CreateClusterTransfer(settingsDict);
  } else {
    SetupCluster(settingsDict);
  }
  InstallNewFilesController(fcFlags);
  ScopedCoreLock lock;
  // A storage error fails the creation and removes the prefs folder, before settings are frozen or
  // the listener is added. With no controller installed there is nothing to ask, and Init goes on
  // to succeed.
  if (filesController && filesController->GetStorageError(false) != SE_NO_ERROR) {
    filesController->RemovePrefsFolder();
    return false;
  }
  ApplyPriorityPeers();
  FreezeCreationSettings();
  if (settings) settings->AddListener(this);
  return true;
}

// Rebuilds the transfer from its saved record. A false result comes from LoadKey alone, and by
// then the settings and mcInfo have already been overwritten from the record, so a transfer that
// failed to load is not in its former state.
bool BaseTransfer::Load(const BencodedDict& record, bool allowJobIdSecret, const void*,
                        const std::shared_ptr<DiskIO>& diskIO) {
  const BencEntity* sett = record.Find("sett");
  // Stays null when "sett" is missing or is not a dictionary, and both LoadFromDict calls below
  // then receive null.
  const BencodedDict* settDict = sett != nullptr && sett->IsDict() ? &sett->AsDict() : nullptr;
  if (settings) settings->LoadFromDict(settDict);
  OnSettingsLoaded();

  mcInfo.jobIdText = record.GetString("job_id");
  mcInfo.jobId = record.GetInt64("jid", 0);
  mcInfo.jobRunId = record.GetInt64("jrid", 0);
  mcInfo.startId = static_cast<uint64_t>(record.GetInt64("start_id", 0));
  if (!LoadKey(record, allowJobIdSecret)) return false;

  // The same dictionary is applied a second time, now that the key has been loaded.
  if (settings) settings->LoadFromDict(settDict);
  OnSettingsLoaded();
  CreateScheduledTasks();

  diskIO_ = diskIO;
  LoadTransferSize(record);
  CreateShareContext();
  LoadKnownHosts(record);

  transferId = static_cast<uint64_t>(record.GetInt64("folder_id", 0));
  statusText_ = record.GetString("status_str");
  name = record.GetString("ui_name");
  eventLogName_ = name;
  bytesWritten_.store(record.GetInt64("bytes_written", 0));
  // A record without "folder_id", or with 0 there, gets a new id. This precedes
  // UpdateEventsLogIdentity, so the log identity is updated with the id settled.
  if (transferId == 0) GenerateFolderId();
  UpdateEventsLogIdentity();
  // Comes after both settings loads, so the values fixed for local sync are written over the
  // loaded ones.
  if (record.GetIntAsBool("local_sync", false)) EnableLocalSync();
  eventMeta = record.GetString("metadata");
  isDisconnectable_ = record.GetIntAsBool("is_disconnectable", false);
  dateAdded_ = static_cast<uint64_t>(record.GetInt64("date_added", 0));

  folderState->Load(record);
  // A conflict error saved with the folder is stale until the policies say
  // otherwise again.
  peersPolicyErrors.Bind(folderState);
  folderState->SetInitialState(false, false);
  // The agent-wide reasons are worked out from the agent's present state, not taken on trust from
  // the record, as the agent may have been paused or stopped differently when the folder was
  // saved.
  if (!IsDeletePending() && IsAgentPaused()) folderState->AddPauseReasons(kPausedGlobal);
  // The global stop reason also covers a folder that cannot run by itself. When neither case
  // holds, a reason left over from the saved state is taken away.
  if (IsAgentStopped() || !IsRunnable()) {
    folderState->AddStopReasons(kStoppedGlobal);
  } else {
    folderState->RemoveStopReasons(kStoppedGlobal);
  }

  const BencEntity* clusterInfo = record.Find("cluster_info");
  CreateClusterTransfer(clusterInfo != nullptr && clusterInfo->IsDict() ? &clusterInfo->AsDict()
                                                                        : nullptr);

  // Without a usable secret no files controller is installed. The whole record is kept in
  // deferredRecord_ instead, and UpdateFolderKey installs the controller from it once it accepts
  // another key.
  if (folderKey->GetSecret()->IsValid()) {
    InstallFilesControllerFromRecord(record);
  } else {
    deferredRecord_ = record.AsEntity();
    // The record is kept beyond this call, so it must own its data and not lean on the caller's
    // buffer.
    deferredRecord_->MakeOwned();
    LogDebug(LogCategory::kCore, "SF[%R]: folder secret is not usable, record kept unchanged",
             &GetLogTag());
  }

  ReadPathPatterns(record);
  ReadPeers(record);
  minAllowedInterface = record.GetInt("min_allowed_interface", 0);
  ReadAllowedSsids(record);
  ReadStatistics(record);

  if (filesController && statsTask_) statsTask_->Schedule("Folder initialized");
  initialSyncingState_ = record.GetInt("initial_syncing_state", 0);
  FreezeCreationSettings();
  if (settings) settings->AddListener(this);
  return true;
}

// Removes the given stop reasons and brings discovery back if none is left. A folder stopped by
// both kStoppedByPause and kStoppedGlobal stays stopped after Start(kStoppedByPause, false), and
// discovery stays off. With force the reasons are left untouched and the early return is skipped,
// but discovery still needs a folder that is not stopped.
void BaseTransfer::Start(uint32_t reasons, bool force) {
  ScopedCoreLock lock;
  if (!force) {
    if (!IsStopped()) return;
    folderState->RemoveStopReasons(reasons);
  }
  if (!IsStopped() && IsFilesControllerLoaded()) InitDiscovery();
  // Depends on the pause state alone: online peers are told even if another stop reason still
  // holds.
  if (!IsPaused()) NotifyPeersTransferStateChanged("BaseTransfer::Start");
  LogDebug(LogCategory::kCore, "SF[%R]: Start synchronization", &GetLogTag());
}

// With keepReasons the torrents and discovery are taken down without marking the folder as
// stopped. Otherwise the reasons are added first, so code reached while closing already sees the
// stopped state.
void BaseTransfer::Stop(uint32_t reasons, bool keepReasons, bool keepCluster) {
  LogDebug(LogCategory::kCore, "SF[%R]: Stop synchronization", &GetLogTag());
  ClearCurrentRates();
  if (!keepReasons) folderState->AddStopReasons(reasons);
  CloseTorrents("transfer stop");
  DisableDiscovery(keepCluster);
}

void BaseTransfer::Pause(uint32_t reasons, std::string_view text) {
  const bool wasPaused = IsPaused();
  const bool oldMergeWhilePaused = folderState->IsMergeWhilePaused();
  folderState->AddPauseReasons(reasons);
  const bool mergeWhilePaused = SettingsLevel().GetBool(TransferSettings::kMergeWhilePaused);
  folderState->SetMergeWhilePaused(mergeWhilePaused);
  // An earlier pause without merging has already stopped the folder, so a further reason is just
  // recorded. If merging was on, the work below still matters: the setting may have been turned
  // off since, and then the folder has to be stopped now.
  if (wasPaused && !oldMergeWhilePaused) return;
  ClearCurrentRates();
  // Merging while paused needs the peers, so discovery and the stop reasons are left alone and
  // just the torrents close.
  if (mergeWhilePaused) {
    CloseTorrents("transfer pause");
  } else {
    Stop(kStoppedByPause, false, false);
  }
  listeners_.Fire(&SyncCoreListener::OnTransferPaused, this, (reasons & 1) != 0);
  const std::string shown(text);
  LogDebug(LogCategory::kCore, "SF[%R]: paused: %s", &GetLogTag(), shown.c_str());
}

// Undoes Pause according to the mode the pause ran in, which is why the old merge flag is read
// before the setting replaces it.
void BaseTransfer::Unpause(uint32_t reasons, std::string_view text) {
  const bool wasPaused = IsPaused();
  const bool oldMergeWhilePaused = folderState->IsMergeWhilePaused();
  folderState->RemovePauseReasons(reasons);
  const bool mergeWhilePaused = SettingsLevel().GetBool(TransferSettings::kMergeWhilePaused);
  folderState->SetMergeWhilePaused(mergeWhilePaused);
  if (!wasPaused) return;
  if (IsPaused()) {
    // Another pause reason still holds. Work is left only if merging has just been switched on:
    // the earlier pause stopped the folder, and merging needs it started again.
    if (oldMergeWhilePaused || !mergeWhilePaused) return;
    Start(kStoppedByPause, false);
  } else if (!oldMergeWhilePaused) {
    // The pause had added kStoppedByPause, so the matching start removes it. Start also tells the
    // peers.
    Start(kStoppedByPause, false);
  } else if (!IsStopped()) {
    NotifyPeersTransferStateChanged("BaseTransfer::Unpause");
  }
  listeners_.Fire(&SyncCoreListener::OnTransferResumed, this, (reasons & 1) != 0);
  const std::string shown(text);
  LogDebug(LogCategory::kCore, "SF[%R]: unpaused: %s", &GetLogTag(), shown.c_str());
}

void BaseTransfer::ProcessPauseIfSetting() {
  const std::string condition = SettingsLevel().GetString(TransferSettings::kPauseIf);
  std::string error;
  if (condition.empty()) {
    tagConditions_.Remove(kPauseIfKey);
  } else {
    // The callback captures a bare this, so it must not run once the transfer is gone.
    error = tagConditions_
                .Add(kPauseIfKey, condition,
                     [this](bool holds) {
                       if (holds) {
                         Pause(FolderState::kPausedByTag, "agent tags condition");
                       } else {
                         Unpause(FolderState::kPausedByTag, "agent tags condition");
                       }
                     })
                .error;
  }
  // Reported on every path, with an empty text when there is no condition, so the core state hears
  // of success as well as failure.
  if (SyncManager* manager = Manager())
    manager->GetCoreState().SetAgentTagsConditionError(kPauseIfKey, error);
}

// Takes another key for the same share, for instance when access changes from read-only to
// read-write. Everything built from the old key has to follow: the controller or the deferred
// record, then discovery.
void BaseTransfer::UpdateFolderKey(const std::shared_ptr<FolderKey>& key) {
  if (!key) return;
  if (!folderKey) {
    SetFolderKey(key);
    return;
  }
  if (key->GetShareId() != folderKey->GetShareId()) {
    // Callers build the key from a secret they were given without comparing
    // shares: a key of another share never replaces this one.
    LogMessage(LogCategory::kCore, "SF[%R]: refused a folder key of another share (%s)",
               &GetLogTag(), key->GetHexID().c_str());
    return;
  }
  const SyncSecret& current = *folderKey->GetSecret();
  // The test looks for a difference, not an upgrade: a valid read-only key is kept against another
  // read-only key, but a change of access in either direction passes. An unusable current key is
  // replaced in any case.
  if (key->GetSecret()->IsReadWrite() == current.IsReadWrite() && current.IsValid()) return;
  SetFolderKey(key);
  if (!filesController && deferredRecord_) {
    const BencEntity record = std::move(*deferredRecord_);
    // The record is moved out and cleared before the install, so it can serve one install only.
    deferredRecord_.reset();
    InstallFilesControllerFromRecord(record.AsDict());
  } else if (filesController) {
    filesController->GetShare().SetFolderKey(folderKey, filesController->settings);
  }
  // The running discovery was created with the old key, so it is dropped and, if the folder is
  // loaded and running, made again.
  DisableDiscovery(true);
  if (IsFilesControllerLoaded() && !IsStopped()) InitDiscovery();
  listeners_.Fire(&SyncCoreListener::OnTransferPathChanged, this, 3);
}

// Keeps folderKey and shareId in step; a null key leaves an empty share id. Assigning folderKey
// directly would leave a stale id and skip the legacy PSK choice, which is the inverse of
// kNetTlsRequireMcTokens.
void BaseTransfer::SetFolderKey(std::shared_ptr<FolderKey> key) {
  folderKey = std::move(key);
  shareId = folderKey ? folderKey->GetShareId() : ByteVector();
  if (folderKey)
    folderKey->SetAllowLegacyPsk(
        !SettingsLevel().GetBool(TransferSettings::kNetTlsRequireMcTokens));
}

// The flag is passed to the discovery when InitDiscovery creates it. The settings are fixed on the
// folder itself and made read-only, so inherited defaults no longer decide them.
void BaseTransfer::EnableLocalSync() {
  localSync = true;
  if (settings) {
    BencEntity value;
    value.SetString("inproc");
    FixOwnSetting(TransferSettings::kTunnelProtocols, value);
    value.SetInt(0);
    FixOwnSetting(TransferSettings::kFolderDefaultsLanDiscoveryMode, value);
    value.SetBool(false);
    FixOwnSetting(TransferSettings::kFolderDefaultsUseTracker, value);
    FixOwnSetting(TransferSettings::kFolderDefaultsUseRelay, value);
  }
  LogDebug(LogCategory::kCore, "SF[%R]: enabled local sync mode", &GetLogTag());
}

// Pins the settings flagged 0x200 at the values in force now. One the folder already has keeps its
// value and just becomes read-only; an inherited one is first copied into the folder's own slot.
// Flags 0x201 would match, flags 0x1 would not.
void BaseTransfer::FreezeCreationSettings() {
  if (!settings) return;
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* found = settings->Find(index);
    if (found == nullptr || (found->GetFlags() & kCreationFixed) == 0) continue;
    const bool hadOwn = settings->Has(index);
    BencEntity copy(BENC_DICT);
    // The inherited value is copied out before the folder's own slot is reserved, because found
    // refers to the setting as it was looked up before that slot existed.
    if (!hadOwn) found->WriteAs("value", copy.AsDict());
    TransferSettings::BaseVal* own = settings->ReserveSlot(index);
    if (own == nullptr) continue;
    if (!hadOwn) own->Set(copy.AsDict().Find("value"), nullptr);
    own->SetReadOnly(true);
  }
}

// The cluster flag is merely logged here. discoverySettings_ is left in place, as the discovery
// was given a plain pointer to it and must be gone before it is replaced.
void BaseTransfer::DisableDiscovery(bool keepCluster) {
  ScopedCoreLock lock;
  LogDebug(LogCategory::kCore, "SF[%R]: disable discovery, keep_cluster = %d", &GetLogTag(),
           keepCluster ? 1 : 0);
  folderDiscovery_.reset();
  siblingDiscovery_.reset();
  // No peer connects on this build, so none is left to disconnect.
  RecountPeers();
}

void BaseTransfer::RestartDiscovery(bool keepCluster) {
  DisableDiscovery(keepCluster);
  if (IsFilesControllerLoaded() && !IsStopped()) InitDiscovery();
}

// The early returns leave a running discovery as it was. Past them the old one is destroyed first,
// so if Create fails the folder is left with none.
bool BaseTransfer::InitDiscovery() {
  if (NetworkInterfaces::AllProtocolsDisabled()) return false;
  LogDebug(LogCategory::kCore, "SF[%R]: init discovery", &GetLogTag());
  ScopedCoreLock lock;
  // The discovery reads the folder's key and settings chain; the files
  // controller's share context gives the cluster role.
  if (folderKey == nullptr || runContext_ == nullptr || settings == nullptr ||
      filesController == nullptr) {
    return false;
  }
  // The old discovery reads the old settings object: it goes first.
  folderDiscovery_.reset();
  discoverySettings_ = std::make_unique<DiscoverySettings>(settings, peersPolicy, 3);
  // No cluster transfer exists: the discovery starts in its normal mode.
  folderDiscovery_ = SyncDiscovery::Create(runContext_, folderKey, this, discoverySettings_.get(),
                                           localSync, std::nullopt);
  if (folderDiscovery_ == nullptr) return false;
  folderDiscovery_->SetStateListener(folderState);
  return true;
}

void BaseTransfer::InstallNewFilesController(uint32_t fcFlags) {
  InstallFilesController(CreateFilesController(fcFlags));
}

void BaseTransfer::InstallFilesControllerFromRecord(const BencodedDict& record) {
  InstallFilesController(LoadFilesController(record));
}

// A controller being replaced goes through UnloadFilesController, which detaches and hands it
// over; passing the installed one again skips that. The saved configuration is dropped once a
// controller is in place, and a null one leaves it.
void BaseTransfer::InstallFilesController(std::shared_ptr<SyncFilesController> controller) {
  if (filesController && filesController != controller) UnloadFilesController();
  filesController = std::move(controller);
  if (filesController) savedFcConfig_.reset();
}

// Returns null, which InstallFilesController accepts: filesController is then empty.
std::shared_ptr<SyncFilesController> BaseTransfer::CreateFilesController(uint32_t) {
  return nullptr;
}

std::shared_ptr<SyncFilesController> BaseTransfer::LoadFilesController(const BencodedDict&) {
  return nullptr;
}

// Clears what refers to entries of the controller, then gives the controller away. The clearing
// happens even when none is installed.
void BaseTransfer::UnloadFilesController() {
  noSpaceEntry_ = FileEntryWeakPtr();
  tooBigEntry_ = FileEntryWeakPtr();
  tooBigSize_ = 0;
  folderState->ClearErrorsOfScope(FolderState::kScopeFileEntry);
  if (statsTask_) statsTask_->Cancel();
  failedDownloads_.clear();
  downloadFailures_.clear();
  writeFailures_.clear();
  archiveTorrentsQueue_.Clear();
  if (!filesController) return;
  // Taken while the controller is still held, since after the handover this transfer has no access
  // to it.
  savedFcConfig_ = filesController->GetConfig();
  // The member is emptied before the calls below, so code they reach finds no controller here.
  std::shared_ptr<SyncFilesController> controller = std::move(filesController);
  filesController.reset();
  // The controller may outlive this transfer while it finishes its work and
  // saves: from here on it reports to no one.
  controller->SetListener(nullptr);
  // The manager takes over ownership. Without one, nobody else would stop the controller, so it is
  // stopped here.
  if (SyncManager* manager = Manager()) {
    manager->AddUnloadingFilesController(std::move(controller));
  } else {
    controller->Stop();
  }
}

void BaseTransfer::Shutdown() {
  // Merges hold the files controller and the peers.
  merges_.clear();
  mergeController_->Clear();
  CloseTorrents("transfer shutdown");
  // The controller is stopped while it can still report to this transfer; the unload then takes
  // its listener away.
  if (filesController) {
    filesController->Stop();
    UnloadFilesController();
    DisableDiscovery(false);
  }
  // A peer may outlive the list (a closing connection holds it): it must
  // not keep a pointer to this transfer.
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    peer->StopDownloadTasks();
    peer->Detach();
  }
  peers_.clear();
  peerAliases_.clear();
}

// Listeners hear of the removal while the controller is still installed. It is not unloaded here;
// Shutdown does that.
bool BaseTransfer::Remove(bool) {
  listeners_.Fire(&SyncCoreListener::OnTransferRemoved, this);
  if (filesController) {
    CloseTorrents("transfer remove");
    filesController->RemovePrefsFolder();
  }
  return true;
}

BaseTransfer::~BaseTransfer() {
  // Handovers already posted find their detector without an owner.
  ReleaseDetectors();
  sharedLocksServer_.reset();
  // WaitMergeRequest posts functions that hold this token weakly. Once it is reset they find it
  // expired and do nothing, so it must go before the rest is torn down.
  selfToken_.reset();
  // Cleared ahead of Shutdown, so listeners in this list are not called with a transfer that is
  // being destroyed.
  listeners_.Clear();
  folderState->DetachTransfer();
  Shutdown();
  if (settings) settings->RemoveListener(this);
  if (folderKey)
    LogDebug(LogCategory::kCore, "SF[%R]: [%p] destroy", &GetLogTag(), static_cast<void*>(this));
}

void BaseTransfer::CreateScheduledTasks() {
  statsTask_ = std::make_unique<StatsTask>(
      [this] {
        return static_cast<int32_t>(
            SettingsLevel().GetInt(TransferSettings::kUpdatePeerStatInterval));
      },
      [this](CoUtil::Scheduler& scheduler) { return UpdatePeersStat(scheduler); },
      "UpdatePeersStat");
  resetFileErrorTask_ = std::make_shared<ScheduledTask>(
      [this] {
        const auto interval =
            static_cast<int32_t>(SettingsLevel().GetInt(TransferSettings::kResetFileErrorInterval));
        // A failed write is looked at again within seconds.
        return HasWriteFailures() ? std::min(interval, static_cast<int32_t>(kWriteRetrySeconds))
                                  : interval;
      },
      std::make_unique<ScheduledTaskCallback<BaseTransfer, &BaseTransfer::ResetFileError>>(this),
      "ResetFileError");
}

// Needs folderKey to be set beforehand; without a key or settings the context is created but stays
// without a key.
void BaseTransfer::CreateShareContext() {
  shareContext_ = std::make_shared<ShareContext>();
  if (folderKey && settings) shareContext_->SetFolderKey(folderKey, settings);
}

void BaseTransfer::CreateClusterTransfer(const BencodedDict* config) {
  clusterTransfer_ = std::make_shared<Scaleout::ClusterTransferT<BaseTransfer>>(config, *this);
  inCluster_.store(clusterTransfer_->GetClusterKind() != 0);
  const Scaleout::RemoteClusterID& id = clusterTransfer_->GetRemoteClusterId();
  // The last two bytes of the id form the short tag: an id ending in 0x1A, 0x2F gives 0x1A2F. An
  // id of fewer than two bytes gives 0, and the test also keeps the subtraction from wrapping.
  const uint32_t shortId =
      id.size() >= 2 ? (uint32_t{id[id.size() - 2]} << 8) | id[id.size() - 1] : 0;
  LogMessage(LogCategory::kCore, "SF[%R]: using cluster %04X", &GetLogTag(), shortId);
}

std::shared_ptr<Scaleout::ClusterTransferT<BaseTransfer>> BaseTransfer::SetupCluster(
    const BencodedDict* config, bool useAgentId) {
  // The old cluster transfer is stopped before CreateClusterTransfer replaces the pointer to it.
  if (clusterTransfer_ != nullptr) clusterTransfer_->Stop();
  if (useAgentId && folderKey != nullptr) folderKey->SetPeerID(PeerID::GetCurrent());
  // Discovery makes the tasks again as it reports the peers.
  for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->stateSyncTask.reset();
  CreateClusterTransfer(config);
  GenerateFolderId();
  ApplySharedLocksServers(SettingsLevel().GetString(TransferSettings::kSharedLocksServerPeer));
  return clusterTransfer_;
}

void BaseTransfer::NotifyPeersTransferStateChanged(const char*) {
  // A peer's handling may change the list.
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    if (peer->IsOnline()) peer->OnTransferStateChanged();
  }
}

void BaseTransfer::ClearCurrentRates() {
  netDownRate = netUpRate = downRate = upRate = 0;
  netDownChanged = netUpChanged = 0;
}

// Replaces the folder's own value too, unlike FreezeCreationSettings. The caller must have checked
// settings for null. If no slot can be reserved, the value is neither stored nor fixed.
void BaseTransfer::FixOwnSetting(uint64_t index, const BencEntity& value) {
  settings->ResetValue(index, true);
  TransferSettings::BaseVal* own = settings->ReserveSlot(index);
  if (own == nullptr) return;
  own->Set(&value, nullptr);
  own->SetReadOnly(true);
}
