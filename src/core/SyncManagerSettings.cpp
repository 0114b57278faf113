// The core manager's handling of setting changes: the settings that act at
// once, and the record of settings that wait for a core restart.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "logging/SyncLogController.h"
#include "net/NetQuota.h"
#include "scale/Scaleout.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

namespace {

// net.speed_hard_limit_kbps in units of 1024 bytes per second; 0 for none.
constexpr int32_t kMaxHardLimitKbps = 1300000;

// The 32-bit value of an integer setting; 0, reported, for another type.
int32_t IntValue(const TransferSettings::BaseVal& value) {
  const auto* typed = dynamic_cast<const TransferSettings::TypedVal<int>*>(&value);
  if (typed == nullptr) {
    ASSERT_FAILED();
    return 0;
  }
  return typed->GetValue();
}

// The setting has no range of its own; a value beyond the quota's range is
// held at its nearest end rather than wrapped.
uint32_t HardLimitBytesPerSecond(int32_t kbps) {
  if (kbps <= 0) return NetQuota::kNoHardLimit;
  return static_cast<uint32_t>(std::min(kbps, kMaxHardLimitKbps)) * 1024u;
}

}  // namespace

void SyncManager::OnTransferSettingsChanged(uint64_t index,
                                            const TransferSettings::BaseVal* newValue,
                                            const TransferSettings::BaseVal* oldValue) {
  if (newValue == nullptr) return;
  switch (index) {
    case TransferSettings::kDetectStuckJobsTimeout:
      if (jobActivityMonitor_) {
        const int32_t seconds = IntValue(*newValue);
        LogDebug(LogCategory::kCore, "update detect_stuck_jobs_timeout=%d for global job monitor",
                 seconds);
        jobActivityMonitor_->SetStuckTimeout(seconds);
      }
      break;
    case TransferSettings::kNetSpeedHardLimitKbps:
      NetQuota::Instance().SetHardLimit(HardLimitBytesPerSecond(IntValue(*newValue)));
      break;
    case TransferSettings::kFileDelay:
      if (runContext_->folderScanner) runContext_->folderScanner->ReloadDelays();
      break;
    case TransferSettings::kRaftHbSec:
      Scaleout::SetHeartbeatInterval(IntValue(*newValue));
      break;
    case TransferSettings::kEnableCoreDump:
      ApplyCoreDumpLimit(IntValue(*newValue), oldValue != nullptr
                                                  ? std::optional<int32_t>(IntValue(*oldValue))
                                                  : std::nullopt);
      break;
    default:
      break;
  }
  if (!newValue->RequiresCoreRestart()) return;

  const auto tracked = restartRequired_.find(newValue->GetName());
  if (tracked != restartRequired_.end()) {
    if (tracked->second->Equals(*newValue)) {
      LogDebug(LogCategory::kCore, "setting '%s' reset to applied value",
               newValue->GetName().c_str());
      restartRequired_.erase(tracked);
    }
    return;
  }
  if (oldValue == nullptr) return;
  LogDebug(LogCategory::kCore, "setting '%s' has been updated, a core restart %s requested",
           oldValue->GetName().c_str(), restartRequired_.empty() ? "will be" : "already");
  restartRequired_[oldValue->GetName()] = oldValue->Clone();
}

void SyncManager::OnSettingChanged(const ChangedSetting& key, const std::string& oldValue,
                                   const std::string& newValue) {
  if (Settings::RequiresCoreRestart(key.name)) {
    using TextValue = TransferSettings::TypedVal<std::string>;
    const TextValue now(kSettingsStoreIndex, key.name, TS_FLAG_RESTART_CORE, false, newValue);
    const TextValue before(kSettingsStoreIndex, key.name, TS_FLAG_RESTART_CORE, false, oldValue);
    OnTransferSettingsChanged(kSettingsStoreIndex, &now, &before);
  }
  if (key.name == "net.enable_utp2") {
    for (BaseTransfer* folder : transfers_.GetSyncFolders()) folder->ReloadDiscoverySettings();
    for (BaseTransfer* job : transfers_.GetTransferJobs()) job->ReloadDiscoverySettings();
  }
}

std::vector<std::string> SyncManager::GetRestartRequiredSettings() const {
  std::vector<std::string> names;
  for (const auto& [name, value] : restartRequired_) names.push_back(name);
  return names;
}

void SyncManager::SetGlobalTransferSettings(std::shared_ptr<TransferSettings> node) {
  ScopedCoreLock lock;
  const std::shared_ptr<TransferSettings> previous = runContext_->settings;
  // A root holds the registry's defaults, not values of the manager's own.
  if (previous->GetRoot() != previous) {
    BencEntity own(BENC_DICT);
    previous->Serialize(own);
    node->LoadFromDict(&own);
  }
  runContext_->settings = node;
  if (syncLogController_ != nullptr) syncLogController_->SetSettings(node);
  if (archiveCleanup_ != nullptr) archiveCleanup_->SetSettings(node);
  if (!previous->HasListener(this)) return;
  previous->RemoveListener(this);
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* before = previous->Find(index);
    const TransferSettings::BaseVal* now = node->Find(index);
    if (before != nullptr && now != nullptr && !before->Equals(*now)) {
      OnTransferSettingsChanged(index, now, before);
    }
  }
  node->AddListener(this);
}
