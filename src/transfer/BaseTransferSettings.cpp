// Reactions to the transfer's settings, whole settings dictionaries and the
// transfer's name.

#include "orx/TransferEventHandler.h"
#include "scale/ClusterTransfer.h"
#include "transfer/BaseTransfer.h"

#include "core/FolderKey.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "net/KnownHosts.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/TransferLocksHost.h"
#include "util/BencodedDict.h"

namespace {

template <typename T>
T ValueOf(const TransferSettings::BaseVal* value) {
  const auto* typed = dynamic_cast<const TransferSettings::TypedVal<T>*>(value);
  return typed != nullptr ? typed->GetValue() : T();
}

}  // namespace

void BaseTransfer::OnTransferSettingsChanged(uint64_t index,
                                             const TransferSettings::BaseVal* newValue,
                                             const TransferSettings::BaseVal* oldValue) {
  // The settings tree always passes the new effective value; without one
  // there is nothing to react to.
  if (newValue == nullptr) return;
  switch (index) {
    case TransferSettings::kTunnelProtocols:
    case TransferSettings::kNetEnableUtp3:
      // Without an old value this is the node's first report of its values,
      // which the discovery settings read when they were made.
      if (oldValue != nullptr) ReloadDiscoverySettings();
      break;
    case TransferSettings::kTransferEventsLoggingLevel:
      eventsLog_->SetLevel(ValueOf<int>(newValue));
      break;
    case TransferSettings::kFolderDefaultsKnownHosts:
      ApplyKnownHosts(ValueOf<std::string>(newValue));
      break;
    case TransferSettings::kPriorityPeers:
      ApplyReferencePeers(ValueOf<std::string>(newValue));
      break;
    case TransferSettings::kSharedLocksServerPeer:
      ApplySharedLocksServers(ValueOf<std::string>(newValue));
      break;
    case TransferSettings::kSharedLocks:
      OnSharedLocksSettingChanged(ValueOf<bool>(newValue));
      break;
    case TransferSettings::kSharedLocksLockTimeout:
      if (sharedLocksServer_ != nullptr) {
        sharedLocksServer_->GetServer()->SetLockTimeout(ValueOf<int>(newValue), true);
      }
      break;
    case TransferSettings::kSharedLocksReportRoLockEvents:
      if (sharedLocksServer_ != nullptr) {
        sharedLocksServer_->GetServer()->SetReportReadOnlyEvents(ValueOf<bool>(newValue), true);
      }
      break;
    case TransferSettings::kMergeWhilePaused:
      if (oldValue != nullptr) ReapplyMergeWhilePaused();
      break;
    case TransferSettings::kChokePeers:
      if (oldValue != nullptr && ValueOf<bool>(oldValue) && !ValueOf<bool>(newValue))
        UpdateNumberOfActivePeers(true);
      break;
    case TransferSettings::kDetectStuckJobsTimeout:
      if (jobActivityMonitor_ != nullptr) {
        const int32_t timeout = ValueOf<int>(newValue);
        LogDebug(LogCategory::kCore, "SF[%R]: update detect_stuck_jobs_timeout=%d", &GetLogTag(),
                 timeout);
        jobActivityMonitor_->SetStuckTimeout(timeout);
      }
      break;
    case TransferSettings::kEntriesLimitInErrors:
      folderState->SetEntriesLimit(static_cast<uint64_t>(ValueOf<int>(newValue)));
      break;
    case TransferSettings::kNetTlsRequireMcTokens:
      ApplyRequireMcTokens();
      break;
    case TransferSettings::kAllowFilesDownload:
      folderState->SetDownloadForbidden(!ValueOf<bool>(newValue));
      break;
    case TransferSettings::kAllowFilesUpload:
      folderState->SetUploadForbidden(!ValueOf<bool>(newValue));
      break;
    default:
      break;
  }
  if (!newValue->RequiresCoreRestart()) return;
  const std::string& settingName = newValue->GetName();
  const auto waiting = restartPendingSettings_.find(settingName);
  if (waiting != restartPendingSettings_.end()) {
    if (!waiting->second->Equals(*newValue)) return;
    LogDebug(LogCategory::kCore, "SF[%R]: setting '%s' reset to applied value", &GetLogTag(),
             settingName.c_str());
    restartPendingSettings_.erase(waiting);
    return;
  }
  if (oldValue == nullptr) return;
  LogDebug(LogCategory::kCore, "SF[%R]: setting '%s' has been updated, a core restart %s requested",
           &GetLogTag(), settingName.c_str(),
           restartPendingSettings_.empty() ? "will be" : "already");
  restartPendingSettings_.emplace(settingName, oldValue->Clone());
}

void BaseTransfer::ReapplyMergeWhilePaused() {
  // A pause and a resume for the user's reason make the run state take the
  // new value into account. A folder the user paused stays paused: the
  // resume is left out when the reason was already held.
  constexpr std::string_view kText = "merge_while_paused was changed";
  const bool heldByUser = folderState->IsPausedBy(FolderState::kPausedByUser);
  Pause(FolderState::kPausedByUser, kText);
  if (!heldByUser) Unpause(FolderState::kPausedByUser, kText);
}

void BaseTransfer::ApplyKnownHosts(const std::string& hosts) {
  knownHosts_->SetHostsFromText(hosts);
  // An empty list leaves the switch as it was: the record's choice stands.
  if (!hosts.empty()) knownHosts_->SetUsed(true);
}

void BaseTransfer::SetKnownHostsUsed(bool used) {
  knownHosts_->SetUsed(used);
}

void BaseTransfer::ApplyRequireMcTokens() {
  if (!folderKey) return;
  folderKey->SetAllowLegacyPsk(!SettingsLevel().GetBool(TransferSettings::kNetTlsRequireMcTokens));
}

ErrorInfo BaseTransfer::UpdateSettingsFromDict(const BencodedDict& dict, uint32_t* changeFlags) {
  if (filesController != nullptr && filesController->initialized) {
    ApplySettingsDict(dict, changeFlags);
    ProcessPauseIfSetting();
    return ApplyClusterInfo(dict, changeFlags);
  }
  BencEntity copy(dict.AsEntity());
  copy.MakeOwned();  // the caller's dictionary may view bytes it frees later
  pendingSettings_ = std::move(copy);
  pendingIsPatch_ = false;
  return ErrorInfo();
}

ErrorInfo BaseTransfer::PatchSettingsFromDict(const BencodedDict& dict) {
  if (filesController != nullptr && filesController->initialized) {
    ApplySettingsDict(dict, nullptr, false);
    ProcessPauseIfSetting();
    return ApplyClusterInfo(dict, nullptr);
  }
  // What waits already (a whole dictionary or another change) takes the
  // named values over its own.
  if (!pendingSettings_.has_value() || !pendingSettings_->IsDict()) {
    pendingSettings_ = BencEntity(BENC_DICT);
    pendingIsPatch_ = true;
  }
  for (const auto& [key, value] : dict.AsEntity().GetMapUnchecked()) {
    BencEntity copy(value);
    copy.MakeOwned();  // the caller's dictionary may view bytes it frees later
    if (BencEntity* held = pendingSettings_->Find(key.c_str()); held != nullptr) {
      *held = std::move(copy);
    } else {
      pendingSettings_->Insert(key.c_str(), std::move(copy));
    }
  }
  return ErrorInfo();
}

void BaseTransfer::ApplySettingsDict(const BencodedDict& dict, uint32_t* changeFlags,
                                     bool resetUnnamed) {
  if (!settings) return;
  const std::shared_ptr<TransferSettings> root = settings->GetRoot();
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* registered = root->Find(index);
    if (registered == nullptr) continue;
    const std::string& key = registered->GetName();
    if (const BencEntity* value = dict.Find(key.c_str())) {
      // A value fixed here at creation, or above by the configuration file,
      // stays as it is: no type is wrong.
      if (const TransferSettings::BaseVal* current = settings->Find(index);
          current != nullptr && current->IsReadOnly()) {
        LogDebug(LogCategory::kCore, "SF[%R]: transfer setting '%S' is fixed, not changed",
                 &GetLogTag(), key.c_str());
        continue;
      }
      if (!settings->SetValue(index, value, changeFlags)) {
        LogMessage(LogCategory::kCore,
                   "SF[%R]: Can't apply transfer setting '%S' - incompatible type", &GetLogTag(),
                   key.c_str());
      }
      continue;
    }
    // A value fixed read-only at creation stays.
    if (!resetUnnamed || !settings->Has(index) || settings->Find(index)->IsReadOnly()) continue;
    LogMessage(LogCategory::kCore, "SF[%R]: Reset transfer setting \"%S\" to default value",
               &GetLogTag(), key.c_str());
    settings->ResetValueAndNotify(index, changeFlags);
  }
}

ErrorInfo BaseTransfer::ApplyClusterInfo(const BencodedDict& dict, uint32_t* changeFlags) {
  const BencEntity* clusterInfo = dict.Find("cluster_info");
  if (clusterInfo == nullptr || !clusterInfo->IsDict()) return ErrorInfo();
  // The cluster in use takes a newer version of its own configuration;
  // any other cluster means joining that one instead.
  if (clusterTransfer_ != nullptr && clusterTransfer_->UpdateClusterConfig(clusterInfo->AsDict()))
    return ErrorInfo();
  // An empty configuration names no cluster: a transfer in none stays as it
  // is (joining anew would give it a new folder id).
  if (clusterInfo->GetMapUnchecked().empty() &&
      (clusterTransfer_ == nullptr || clusterTransfer_->GetClusterKind() == 0))
    return ErrorInfo();
  if (changeFlags != nullptr) *changeFlags |= 2;
  SetupCluster(&clusterInfo->AsDict(), false);
  return ErrorInfo();
}

void BaseTransfer::SetName(const std::string& newName) {
  if (newName == name) return;
  name = newName;
  eventLogName_ = newName;
  eventsLog_->SetName(GetDisplayName());
  listeners_.Fire(&SyncCoreListener::OnTransferPathChanged, this, 0);
}
