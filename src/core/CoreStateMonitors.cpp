// Core state's condition monitors: each turns one agent-wide condition into
// one entry of the registry (CoreState.cpp) and keeps no state of its own
// besides that entry.

#include <algorithm>
#include <memory>

#include "core/AgentTagsConditionError.h"
#include "core/CoreClock.h"
#include "core/CoreErrorFreeSpace.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/NoPriorityPeersOnlineError.h"
#include "core/NoSharedLocksServerOnlineError.h"
#include "core/RunContext.h"
#include "core/SettingsFilesError.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "net/NetworkState.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/SystemResources.h"

namespace {

// Conditions must last this long before the user sees them.
constexpr int kConditionDelay = 5;
// A console connection often drops for a moment while it reconnects.
constexpr int kConnectionLostDelay = 10;
// Passed for the two console connection entries; the other entries made here from a plain text
// pass 0.
constexpr int kConsolePriority = 64;
constexpr int64_t kLoadLogInterval = 300;
constexpr double kMemoryShareLimit = 0.9;

// Without a manager or its resources both processor loads stay 0 and are logged as such; the
// memory figures do not depend on them.
LoadFigures ReadLoadFigures() {
  LoadFigures figures{SyncPlatformAPI::GetTotalMemory(), SyncPlatformAPI::GetProcessMemory(), 0, 0};
  SyncManager* manager = SyncManager::Instance();
  if (const SystemResources* resources = manager ? manager->GetSystemResources() : nullptr) {
    figures.cpuLoad = resources->cpuLoad.load();
    figures.processCpuLoad = resources->processCpuLoad.load();
  }
  return figures;
}

// Such jobs are left out of the folder lists, but the totals over all transfers still count them.
bool IsExpiredJob(const BaseTransfer* transfer) {
  return transfer->IsTransferJob() && transfer->jobState == BaseTransfer::kJobStateExpired;
}

// A folder that may change files only under locks of a shared-locks server,
// of which not all it has are reachable.
bool LacksSharedLocksServer(const BaseTransfer* folder) {
  // The strategy is asked only once the controller is initialized; until then the folder counts as
  // lacking nothing.
  const SyncFilesController* controller = folder->filesController.get();
  if (controller == nullptr || !controller->initialized || !controller->strategy ||
      !controller->strategy->UsesSharedLocks()) {
    return false;
  }
  // With 3 servers configured, 2 reached is a lack and 3 is not; a folder with none configured
  // never lacks one.
  return folder->locksServersConfigured > 0 &&
         folder->locksServersReached < folder->locksServersConfigured;
}

// The access to files allowed while no shared-locks server is reachable:
// the folder's own level, or the nearest level above that holds it.
int32_t AccessWhenNoServer(const BaseTransfer& folder, const SyncManager& manager) {
  // A folder without a settings node of its own needs the run context and its settings to exist.
  const TransferSettings* settings =
      folder.settings ? folder.settings.get() : manager.GetRunContext()->settings.get();
  return settings->GetInt(TransferSettings::kSharedLocksAllowedAccessWhenNoServer);
}

}  // namespace

// The monitors are otherwise told of changes, so the present state is fed once through the same
// handlers. Without a console client no console entry is made.
void CoreState::Start() {
  SetNetworkAvailable(NetworkState::Get().type != NetworkState::NO_NETWORK);
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr && manager->GetManagedClient()) {
    OnManagementConnectionStateChanged(manager->GetManagedClient()->GetState(), std::string());
  }
}

void CoreState::SetNetworkAvailable(bool available) {
  if (available) {
    RemoveError(SE_NO_NETWORK, 0);
  } else {
    // An outage of 3 seconds is never shown, since the entry is erased while pending. Further
    // calls during an outage do not restart the delay, because AddError keeps the registered
    // entry.
    AddError(BaseCoreError::kError, SE_NO_NETWORK, std::string(), kConditionDelay, 0);
  }
}

// Needs the core lock for GetError.
void CoreState::OnManagementConnectionStateChanged(int state, const std::string&) {
  if (state == ManagedClient::CONNECTED || state == ManagedClient::PENDING_APPROVAL) {
    // An outage from 0 to 4 is marked for removal at 9, before its delay of 10 is over, and so
    // never becomes active. If the connection drops again within the 5 seconds, AddError cancels
    // the mark and the entry stays.
    RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, kConditionDelay);
    RemoveError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, kConditionDelay);
    return;
  }
  // A wrong fingerprint says more than a lost connection.
  if (GetError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT)) return;
  // An entry made by OnManagementConnectionError keeps its more detailed message here, because
  // AddError does not touch the text of a registered code.
  AddError(BaseCoreError::kError, SE_NO_MANAGEMENT_SERVER_CONNECTION, std::string(),
           kConnectionLostDelay, kConsolePriority);
}

void CoreState::OnManagementConnectionError(SYNC_ERROR code, const std::string& text) {
  // The fingerprint entry takes the place of the lost-connection one, which goes at once.
  // OnManagementConnectionStateChanged then keeps the latter from coming back while the former is
  // registered.
  if (code == SE_ENC_PEER_VERIFY_ERROR) {
    AddError(BaseCoreError::kError, SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT,
             SyncErrorToMessageWithDetail(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, text),
             kConditionDelay, kConsolePriority);
    RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, 0);
    return;
  }
  RemoveError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, 0);
  // No error clears only the fingerprint entry; the lost-connection one is left to the state
  // handler, which removes it with a delay.
  if (code == SE_NO_ERROR) return;
  ReplaceErrorMessage(SE_NO_MANAGEMENT_SERVER_CONNECTION,
                      SyncErrorToMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, text),
                      kConditionDelay, kConsolePriority);
}

void CoreState::SetSettingsFileStatus(std::string_view fileName, bool ok, int systemError) {
  if (fileName != "sync.dat" && fileName != "settings.dat") return;
  // The state file is first read before the core thread runs.
  ScopedCoreLock coreLock;
  // A file that cannot be written may be a disk that is full.
  SyncManager* manager = SyncManager::Instance();
  // Refreshed for either outcome, and before the entry is looked up or changed.
  if (SystemResources* resources = manager ? manager->GetSystemResources() : nullptr) {
    resources->RefreshDiskStats();
  }
  const std::string name(fileName);
  // One entry covers both files. If both failed and "sync.dat" then works, the entry stays for
  // "settings.dat".
  if (const auto entry = CoreErrorCast<SettingsFilesError>(GetError(SE_SETTINGS_NO_ACCESS))) {
    if (ok) {
      entry->RemoveFile(name);
    } else {
      entry->AddFile(name);
    }
    // Removed here instead of being left to the next Update, so that the slots are told when an
    // active entry goes.
    if (!entry->IsActive()) RemoveError(SE_SETTINGS_NO_ACCESS, 0);
    return;
  }
  if (ok) return;
  // systemError is used only for a new entry; a second failing file joins a registered one by its
  // name alone.
  auto entry = std::make_shared<SettingsFilesError>(systemError);
  entry->AddFile(name);
  AddError(std::move(entry));
}

void CoreState::SetFreeSpaceScope(int scope, const std::string& text) {
  // The state is saved at each change, while there may still be room for it.
  const std::shared_ptr<BaseCoreError> registered = GetError(SE_RUNNING_OUT_OF_FREE_SPACE);
  // Repeated reports of scope 0 find no entry and do not save the state again.
  if (scope == 0) {
    if (registered) {
      SyncManager::ForceSaveState("has free space", true);
      RemoveError(SE_RUNNING_OUT_OF_FREE_SPACE, 0);
    }
    return;
  }
  if (!registered) {
    SyncManager::ForceSaveState("new error", true);
    AddError(std::make_shared<CoreErrorFreeSpace>(scope, text, kConditionDelay));
    return;
  }
  const auto entry = CoreErrorCast<CoreErrorFreeSpace>(registered);
  // An entry of another class under this code is left as it is.
  if (!entry) return;
  // Compared before SetScope overwrites the old value. A repeated scope neither saves the state
  // nor counts as an update.
  if (entry->GetScope() != scope) SyncManager::ForceSaveState("update scope", true);
  entry->SetScope(scope);
}

void CoreState::SetAgentTagsConditionError(const std::string& key, const std::string& text) {
  auto entry = CoreErrorCast<AgentTagsConditionError>(GetError(SE_SM_TAGS_CONDITION));
  if (text.empty()) {
    // An entry left without conditions goes at the next update.
    if (entry) entry->RemoveCondition(key);
    return;
  }
  if (!entry) {
    entry = std::make_shared<AgentTagsConditionError>();
    // A copy of the pointer is passed, so the local one still reaches the registered object below.
    // The entry has no condition yet, and an Update in between could drop it; the core lock held
    // by the caller keeps Update out.
    AddError(entry);
  }
  entry->SetCondition(key, text);
}

void CoreState::SetStuckJobs(const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) {
    RemoveError(SE_STUCK_JOBS_ACTIVITY_ERROR, 0);
    return;
  }
  // Each description starts a new line, so "a" and "b" give "\na\nb".
  std::string detail;
  for (const std::string& description : descriptions) {
    detail += '\n';
    detail += description;
  }
  // The same jobs in the same order give an equal message and leave the entry alone. A changed or
  // reordered list makes a new entry, which waits its 5 seconds again.
  ReplaceErrorMessage(SE_STUCK_JOBS_ACTIVITY_ERROR,
                      SyncErrorToMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, detail),
                      kConditionDelay, 0);
}

void CoreState::ReplaceErrorMessage(SYNC_ERROR code, const std::string& message, int delaySeconds,
                                    int priority) {
  const std::shared_ptr<BaseCoreError> registered = GetError(code);
  // The old entry has to go first, since AddError would keep it with its old text. With an equal
  // message nothing is removed, and AddError only cancels a scheduled removal.
  if (registered && registered->GetMessage() != message) RemoveError(code, 0);
  AddError(BaseCoreError::kError, code, message, delaySeconds, priority);
}

void CoreState::RefreshPeerErrors() {
  // The lock is recursive: SecondsTick and GetErrors come here already holding it.
  ScopedCoreLock coreLock;
  SyncManager* manager = SyncManager::Instance();
  // Without a manager both checks run on empty lists and take their entries away.
  const std::vector<BaseTransfer*> none;
  const std::vector<BaseTransfer*>& transfers = manager ? manager->GetAllTransfers() : none;
  std::vector<BaseTransfer*> folders;
  for (BaseTransfer* transfer : transfers) {
    if (!IsExpiredJob(transfer)) folders.push_back(transfer);
  }
  CheckPriorityPeers(folders, transfers);
  CheckSharedLocksServers(folders, transfers);
}

void CoreState::CheckPriorityPeers(const std::vector<BaseTransfer*>& folders,
                                   const std::vector<BaseTransfer*>& transfers) {
  uint64_t configured = 0;
  uint64_t connected = 0;
  for (const BaseTransfer* transfer : transfers) {
    configured += transfer->priorityPeersConfigured;
    connected += transfer->priorityPeersConnected;
  }
  // The totals settle the common cases before any folder is looked at: nothing configured, or
  // every configured peer connected.
  if (folders.empty() || configured == 0 || configured == connected) {
    RemoveError(SE_NO_PRIORITY_PEERS_ONLINE, 0);
    return;
  }
  bool unreached = false;
  bool severalServers = false;
  for (const BaseTransfer* folder : folders) {
    // One connected peer is enough for a folder: 1 of 3 is skipped here, 0 of 3 is not.
    if (folder->priorityPeersConfigured == 0 || folder->priorityPeersConnected != 0) continue;
    unreached = true;
    if (folder->priorityPeersConfigured > 1) {
      severalServers = true;
      // Both flags are set, so later folders cannot change the result. A folder with a single
      // unreached peer does not end the search, as a later one may have several.
      break;
    }
  }
  if (!unreached) {
    RemoveError(SE_NO_PRIORITY_PEERS_ONLINE, 0);
    return;
  }
  if (const auto entry =
          CoreErrorCast<NoPriorityPeersOnlineError>(GetError(SE_NO_PRIORITY_PEERS_ONLINE))) {
    // Changed in place, so an active entry stays active and a pending one keeps its delay.
    entry->SetSeveralServers(severalServers);
    return;
  }
  AddError(std::make_shared<NoPriorityPeersOnlineError>(severalServers));
}

void CoreState::CheckSharedLocksServers(const std::vector<BaseTransfer*>& folders,
                                        const std::vector<BaseTransfer*>& transfers) {
  uint64_t configured = 0;
  uint64_t reached = 0;
  for (const BaseTransfer* transfer : transfers) {
    configured += transfer->locksServersConfigured;
    reached += transfer->locksServersReached;
  }
  // Finds the first lacking folder in list order; its access level alone decides the message.
  const auto folder = std::find_if(folders.begin(), folders.end(), LacksSharedLocksServer);
  if (configured == 0 || reached >= configured || folder == folders.end()) {
    RemoveError(SE_SL_SERVER_CONNECTION_LOST, 0);
    return;
  }
  // A folder was found, so the iterator is valid, and so is the manager, from which the folders
  // came.
  const int32_t access = AccessWhenNoServer(**folder, *SyncManager::Instance());
  const std::shared_ptr<BaseCoreError> registered = GetError(SE_SL_SERVER_CONNECTION_LOST);
  const auto entry = CoreErrorCast<NoSharedLocksServerOnlineError>(registered);
  // This check runs every second; making the entry anew each time would restart its delay and keep
  // it from becoming active.
  if (entry && entry->GetAccess() == access) return;
  // Another access makes another message: the entry is pending again.
  if (registered) RemoveError(SE_SL_SERVER_CONNECTION_LOST, 0);
  AddError(std::make_shared<NoSharedLocksServerOnlineError>(access));
}

void CoreState::LogLoad() {
  LogLoad(ReadLoadFigures());
}

// When either memory figure is 0, nothing is logged and a registered memory entry stays as it was.
void CoreState::LogLoad(const LoadFigures& figures) {
  AssertCoreLockHeld();
  // A figure that cannot be read says nothing about memory.
  if (figures.totalMemory == 0 || figures.processMemory == 0) return;
  // Divided as doubles, since whole numbers would give 0 for any share below one.
  const double share =
      static_cast<double>(figures.processMemory) / static_cast<double>(figures.totalMemory);
  LogDebug(LogCategory::kCore,
           "CoreState: Total memory: %Lu, used by Sync: %Lu, percentage used: %0.2lf",
           figures.totalMemory, figures.processMemory, share * 100);
  LogDebug(LogCategory::kCore, "CoreState: Cpu load: %u", figures.cpuLoad);
  LogDebug(LogCategory::kCore, "CoreState: Process cpu load: %u", figures.processCpuLoad);
  // The share is that of processMemory alone. 15 of 16 units give 0.9375 and add the entry; 14 of
  // 16 give 0.875 and remove it at once.
  if (share > kMemoryShareLimit) {
    AddError(BaseCoreError::kError, SE_NOT_ENOUGH_MEMORY, std::string(), kConditionDelay, 0);
  } else {
    RemoveError(SE_NOT_ENOUGH_MEMORY, 0);
  }
}

void CoreState::SecondsTick() {
  AssertCoreLockHeld();
  const int64_t now = CoreClock::seconds.load(std::memory_order_relaxed);
  if (now >= nextLoadLogTime_) {
    LogLoad();
    // Counted from this tick, not from the time that was due: a log due at 1300 but written at
    // 1307 puts the next at 1607, with no catching up.
    nextLoadLogTime_ = now + kLoadLogInterval;
  }
  // Comes before Update, so that entries it adds or removes are already in this tick's walk and
  // counts.
  RefreshPeerErrors();
  Update();
}
