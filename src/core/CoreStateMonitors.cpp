// Core state's condition monitors: each turns one agent-wide condition into
// one entry of the registry (CoreState.cpp) and keeps no state of its own
// besides that entry.

#include <memory>

#include "core/AgentTagsConditionError.h"
#include "core/CoreClock.h"
#include "core/CoreErrorFreeSpace.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/SettingsFilesError.h"
#include "logging/Log.h"
#include "net/NetworkState.h"
#include "orx/ManagedClient.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

constexpr uint32_t kLogMask = 0x8000;
// Conditions must last this long before the user sees them.
constexpr int kConditionDelay = 5;
// A console connection often drops for a moment while it reconnects.
constexpr int kConnectionLostDelay = 10;
constexpr int kConsolePriority = 64;
constexpr int64_t kLoadLogInterval = 300;
constexpr double kMemoryShareLimit = 0.9;

LoadFigures ReadLoadFigures() {
  return LoadFigures{SyncPlatformAPI::GetTotalMemory(), SyncPlatformAPI::GetProcessMemory(), 0, 0};
}

}  // namespace

void CoreState::Start() {
  SetNetworkAvailable(NetworkState::Get().type != NetworkState::NO_NETWORK);
}

void CoreState::SetNetworkAvailable(bool available) {
  if (available) {
    RemoveError(SE_NO_NETWORK, 0);
  } else {
    AddError(BaseCoreError::kError, SE_NO_NETWORK, std::string(), kConditionDelay, 0);
  }
}

void CoreState::OnManagementConnectionStateChanged(int state, const std::string&) {
  if (state == ManagedClient::CONNECTED || state == ManagedClient::PENDING_APPROVAL) {
    RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, kConditionDelay);
    RemoveError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, kConditionDelay);
    return;
  }
  // A wrong fingerprint says more than a lost connection.
  if (GetError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT)) return;
  AddError(BaseCoreError::kError, SE_NO_MANAGEMENT_SERVER_CONNECTION, std::string(),
           kConnectionLostDelay, kConsolePriority);
}

void CoreState::OnManagementConnectionError(SYNC_ERROR code, const std::string& text) {
  if (code == SE_ENC_PEER_VERIFY_ERROR) {
    AddError(BaseCoreError::kError, SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT,
             SyncErrorToMessageWithDetail(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, text),
             kConditionDelay, kConsolePriority);
    RemoveError(SE_NO_MANAGEMENT_SERVER_CONNECTION, 0);
    return;
  }
  RemoveError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT, 0);
  if (code == SE_NO_ERROR) return;
  ReplaceErrorMessage(SE_NO_MANAGEMENT_SERVER_CONNECTION,
                      SyncErrorToMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, text),
                      kConditionDelay, kConsolePriority);
}

void CoreState::SetSettingsFileStatus(std::string_view fileName, bool ok, int systemError) {
  if (fileName != "sync.dat" && fileName != "settings.dat") return;
  // The state file is first read before the core thread runs.
  ScopedCoreLock coreLock;
  const std::string name(fileName);
  if (const auto entry = CoreErrorCast<SettingsFilesError>(GetError(SE_SETTINGS_NO_ACCESS))) {
    if (ok) {
      entry->RemoveFile(name);
    } else {
      entry->AddFile(name);
    }
    if (!entry->IsActive()) RemoveError(SE_SETTINGS_NO_ACCESS, 0);
    return;
  }
  if (ok) return;
  auto entry = std::make_shared<SettingsFilesError>(systemError);
  entry->AddFile(name);
  AddError(std::move(entry));
}

void CoreState::SetFreeSpaceScope(int scope, const std::string& text) {
  const std::shared_ptr<BaseCoreError> registered = GetError(SE_RUNNING_OUT_OF_FREE_SPACE);
  if (scope == 0) {
    if (registered) RemoveError(SE_RUNNING_OUT_OF_FREE_SPACE, 0);
    return;
  }
  if (!registered) {
    AddError(std::make_shared<CoreErrorFreeSpace>(scope, text, kConditionDelay));
    return;
  }
  if (const auto entry = CoreErrorCast<CoreErrorFreeSpace>(registered)) entry->SetScope(scope);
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
    AddError(entry);
  }
  entry->SetCondition(key, text);
}

void CoreState::SetStuckJobs(const std::vector<std::string>& descriptions) {
  if (descriptions.empty()) {
    RemoveError(SE_STUCK_JOBS_ACTIVITY_ERROR, 0);
    return;
  }
  std::string detail;
  for (const std::string& description : descriptions) {
    detail += '\n';
    detail += description;
  }
  ReplaceErrorMessage(SE_STUCK_JOBS_ACTIVITY_ERROR,
                      SyncErrorToMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, detail),
                      kConditionDelay, 0);
}

void CoreState::ReplaceErrorMessage(SYNC_ERROR code, const std::string& message, int delaySeconds,
                                    int priority) {
  const std::shared_ptr<BaseCoreError> registered = GetError(code);
  if (registered && registered->GetMessage() != message) RemoveError(code, 0);
  AddError(BaseCoreError::kError, code, message, delaySeconds, priority);
}

void CoreState::RefreshPeerErrors() {
  ScopedCoreLock coreLock;
}

void CoreState::LogLoad() {
  LogLoad(ReadLoadFigures());
}

void CoreState::LogLoad(const LoadFigures& figures) {
  AssertCoreLockHeld();
  // A figure that cannot be read says nothing about memory.
  if (figures.totalMemory == 0 || figures.processMemory == 0) return;
  const double share =
      static_cast<double>(figures.processMemory) / static_cast<double>(figures.totalMemory);
  LogDebug(kLogMask, "CoreState: Total memory: %Lu, used by Sync: %Lu, percentage used: %0.2lf",
           figures.totalMemory, figures.processMemory, share * 100);
  LogDebug(kLogMask, "CoreState: Cpu load: %u", figures.cpuLoad);
  LogDebug(kLogMask, "CoreState: Process cpu load: %u", figures.processCpuLoad);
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
    nextLoadLogTime_ = now + kLoadLogInterval;
  }
  RefreshPeerErrors();
  Update();
}
