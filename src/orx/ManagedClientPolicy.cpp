#include <string>
#include <utility>

#include "cloud/util/CloudStorage.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "core/entity-query/AgentTags.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "orx/BandwidthSchedule.h"
#include "orx/HistoryReporter.h"
#include "orx/MCEventHandler.h"
#include "orx/ManagedClient.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/JsonSerializer.h"
#include "util/PathMacros.h"

namespace {

// The change flag of a setting whose new value needs the network
// connections set up again.
constexpr uint32_t kNetworkChangeFlag = 0x2;

bool IsSettingsStoreInaccessible() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return true;
  ScopedCoreLock lock;
  return manager->GetCoreState().IsErrorActive(SE_SETTINGS_NO_ACCESS, false);
}

}  // namespace

void ManagedClient::ResolvePolicyReferences(BencodedDict& policy) {
  // The stored policy is kept with the client's context: the storages'
  // secrets take their stored form first, whatever else the policy holds.
  if (BencEntity* storages = policy.Find("storages"); storages != nullptr && storages->IsList()) {
    CloudStorage::ProtectSecretsInList(storages->AsList());
  }
  BencEntity* folders = policy.Find("folders");
  if (folders == nullptr || !folders->IsDict()) return;
  BencEntity* items = folders->AsDict().Find("items");
  if (items == nullptr || !items->IsList()) return;
  const BencEntity* shared = folders->AsDict().Find("preferences");
  const BencEntity* filePolicies = policy.Find("filePolicies");
  for (BencEntity& item : items->GetVectorUnchecked()) {
    if (!item.IsDict()) continue;
    BencodedDict& entry = item.AsDict();
    if (BencEntity* preferences = entry.Find("preferences");
        preferences != nullptr && preferences->IsString() &&
        !preferences->GetStringView().empty()) {
      const std::string name = preferences->GetString();
      const BencEntity* set =
          shared != nullptr && shared->IsDict() ? shared->AsDict().Find(name) : nullptr;
      if (set != nullptr && set->IsDict()) {
        entry.ReplaceCopy("preferences", *set);
      } else {
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "ORX[%p]: shared preference %S not found", static_cast<const void*>(this),
                 name.c_str());
      }
    }
    if (BencEntity* fpid = entry.Find("fpid");
        fpid != nullptr && fpid->IsString() && !fpid->GetStringView().empty()) {
      const std::string name = fpid->GetString();
      const BencEntity* filePolicy = filePolicies != nullptr && filePolicies->IsDict()
                                         ? filePolicies->AsDict().Find(name)
                                         : nullptr;
      if (filePolicy != nullptr && filePolicy->IsDict()) {
        BencEntity copy(*filePolicy);
        entry.Delete("fpid");
        entry.Replace("file_policy", std::move(copy));
      } else {
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "ORX[%p]: shared preference %S not found", static_cast<const void*>(this),
                 name.c_str());
      }
    }
    // The secret is kept in its stored form from here on, the stored
    // policy included.
    if (BencEntity* secret = entry.Find("secret"); secret != nullptr && secret->IsString()) {
      std::string clear = secret->GetString();
      const std::string stored = Secrets::String(clear).ToStored();
      Secrets::WipeMemory(clear.data(), clear.size());
      BencEntity value;
      value.TakeString(std::string(stored));
      entry.Replace("secret", std::move(value));
    }
    if (BencEntity* preferences = entry.Find("preferences");
        preferences != nullptr && preferences->IsDict()) {
      BencEntity* cluster = preferences->AsDict().Find("cluster_info");
      BencEntity* secret =
          cluster != nullptr && cluster->IsDict() ? cluster->AsDict().Find("secret") : nullptr;
      if (secret != nullptr && secret->IsString()) {
        std::string clear = secret->GetString();
        const std::string stored = Secrets::String(clear).ToStored();
        Secrets::WipeMemory(clear.data(), clear.size());
        BencEntity value;
        value.TakeString(std::string(stored));
        cluster->AsDict().Replace("secret", std::move(value));
      }
    }
  }
}

bool ManagedClient::ApplyPolicy(BencodedDict& policy) {
  if (IsSettingsStoreInaccessible()) return false;
  if (policy.GetStringView("m") != "policy") ASSERT_FAILED();
  // A first policy starts the console's event stream afresh.
  if (context_.policyId == -1 && eventHandler_) eventHandler_->RemoveAllEvents();
  const int64_t id = policy.GetInt64("id", -1);
  const std::string prefix = Prefix();
  SyncManager* manager = SyncManager::Instance();
  int status = 0;
  if (const BencEntity* schedule = policy.Find("schedule");
      schedule != nullptr && schedule->IsList() && manager != nullptr) {
    BandwidthSchedule& bandwidth = manager->GetBandwidthSchedule();
    if (schedule->GetVectorUnchecked().empty()) {
      bandwidth.ClearSchedule(BandwidthSchedule::kMc);
    } else {
      bool changed = false;
      bandwidth.ParseRules(schedule->AsList(), BandwidthSchedule::kMc, &changed);
    }
    // A schedule that parsed is applied, limits or not: a schedule "without
    // limits" is the console's choice, not a failure to retry for ever.
    const int section = APPLY_DONE;
    status |= section;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%spolicy[%Ld] applying - schedule applying status: %d", prefix.c_str(),
             static_cast<long long>(id), section);
  }
  if (const BencEntity* storages = policy.Find("storages");
      storages != nullptr && storages->IsList()) {
    CloudStorage::Instance().UpdateFromPolicy(storages->AsList());
  }
  if (const BencEntity* settings = policy.Find("advanced_settings");
      settings != nullptr && settings->IsDict()) {
    const int section = ApplyAdvancedSettings(settings->AsDict());
    status |= section;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%spolicy[%Ld] applying - advanced_settings applying status: %d", prefix.c_str(),
             static_cast<long long>(id), section);
  }
  policyConsoleTime_ = policy.GetInt64("ts", 0);
  policyReceiptTime_ = CachedMonotonicSeconds();
  if (const BencEntity* folders = policy.Find("folders"); folders != nullptr && folders->IsDict()) {
    const BencEntity* scripts = policy.Find("scripts");
    const int section = ApplyFoldersSection(
        folders->AsDict(), scripts != nullptr && scripts->IsDict() ? &scripts->AsDict() : nullptr,
        policyConsoleTime_);
    status |= section;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%spolicy[%Ld] applying - Folders applying status: %d", prefix.c_str(),
             static_cast<long long>(id), section);
  }
  if (const BencEntity* connectivity = policy.Find("connectivity_settings");
      connectivity != nullptr && connectivity->IsDict()) {
    const int section = ProcessConnectivitySettings(connectivity->AsDict(), id, status);
    status |= section;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%spolicy[%Ld] applying - connectivity_settings applying status: %d", prefix.c_str(),
             static_cast<long long>(id), section);
  }
  if (const BencEntity* tags = policy.Find("tags"); tags != nullptr && tags->IsList()) {
    const int section = ApplyPolicyTags(*tags);
    status |= section;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%spolicy[%Ld] applying - tags applying status: %d", prefix.c_str(),
             static_cast<long long>(id), section);
  }
  UpdateTagMacros();
  lastApplication_ = CachedMonotonicSeconds();
  ReportPolicyResult(id, status);
  if (eventHandler_) eventHandler_->Resume();
  return (status & APPLY_DONE) != 0;
}

int ManagedClient::ApplyAdvancedSettings(const BencodedDict& given) {
  BencEntity copy(given.AsEntity());
  BencodedDict& settings = copy.AsDict();
  if (const BencEntity* port = settings.Find("bind_port");
      port != nullptr && CoreSettings().bind_port.load() == 0 &&
      ((port->IsString() && port->GetStringView() == "0") ||
       (port->IsInteger() && port->GetInt64(1) == 0))) {
    settings.Delete("bind_port");
  }
  if (const BencEntity* prefix = settings.Find("fs_fuse_storage_prefix");
      prefix != nullptr && prefix->IsString() && prefix->GetStringView().empty()) {
    settings.Delete("fs_fuse_storage_prefix");
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "FS_FUSE_STORAGE_PREFIX shouldn't be empty, empty value will be ignored");
  }
  uint32_t flags = 0;
  TransferSettings& node = *runContext_->settings;
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    if (index == TransferSettings::kMcCanManageName ||
        index == TransferSettings::kMcRestrictedAccess) {
      continue;
    }
    const TransferSettings::BaseVal* root = node.Find(index);
    if (root == nullptr) continue;
    const std::string name = root->GetName();
    if (const BencEntity* value = settings.Find(name)) {
      if (!node.SetValue(index, value, &flags)) {
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "ORX[%p]: Can't apply advanced setting '%S' - incompatible type",
                 static_cast<const void*>(this), name.c_str());
      }
      settings.Delete(name);
    } else if (node.Has(index) && node.HasOverride(index)) {
      // Only an own value of the agent's level goes: the registered
      // defaults below it stay.
      LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
               "%sReset advanced setting \"%S\" to default value", Prefix().c_str(), name.c_str());
      node.ResetValueAndNotify(index, &flags);
    }
  }
  if (settings.Find("folders_storage_path") != nullptr) {
    BencEntity path;
    path.TakeString(GetFoldersStoragePath());
    settings.Replace("folders_storage_path", std::move(path));
  }
  if (RereadConsoleAddresses()) flags |= kNetworkChangeFlag;
  bool changed = false;
  Settings::ApplyPolicy(copy, &changed, false);
  if (const BencEntity* mask = settings.Find("logger_mask"); mask != nullptr && mask->IsInteger()) {
    if (DebugOptions* options = DebugOptions::Get()) {
      options->StoreLogMask(static_cast<uint32_t>(mask->GetInt64(0)));
    }
  }
  if (changed) SyncManager::SaveSettings();
  if (SyncManager* manager = SyncManager::Instance()) {
    if (manager->GetPauseState().IsSuspended(SuspendState::kUser) &&
        !node.GetBool(TransferSettings::kAllowPauseFromUi)) {
      manager->Resume(SuspendState::kUser);
    }
  }
  ReadReportIntervals();
  return changed || (flags & kNetworkChangeFlag) != 0 ? APPLY_NETWORK_CHANGED : APPLY_DONE;
}

bool ManagedClient::RereadConsoleAddresses() {
  ServerAddresses& addresses = context_.addresses;
  bool changed = false;
  const std::string direct =
      NormalizeServerAddress(runContext_->settings->GetString(TransferSettings::kMcAddress));
  if (!direct.empty() && !ServerAddresses::IsKnown(addresses.direct)) {
    addresses.direct = ConfigAddress(direct);
    changed = true;
  }
  if (!direct.empty() && !ServerAddresses::IsKnown(addresses.configured)) {
    addresses.configured = ConfigAddress(direct);
    changed = true;
  }
  const std::string proxy = runContext_->settings->GetString(TransferSettings::kMcProxy);
  if (!proxy.empty() && proxy != addresses.proxy.HostString()) {
    addresses.proxy = ConfigAddress(proxy);
    changed = true;
  }
  return changed;
}

int ManagedClient::ApplyPolicyTags(const BencEntity& tags) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return APPLY_FAILED;
  std::optional<AgentTags> parsed = AgentTags::FromJson(tags);
  if (!parsed) return APPLY_FAILED;
  manager->SetAgentTags(*parsed, true);
  return APPLY_DONE;
}

void ManagedClient::UpdateTagMacros() {
  tagMacros_.clear();
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  const BencEntity tags = manager->GetAgentTags().ToJson();
  for (const BencEntity& tag : tags.GetVectorUnchecked()) {
    if (!tag.IsDict()) continue;
    std::string name;
    FormatString(name, "TAG_%s", tag.AsDict().GetString("name").c_str());
    tagMacros_.emplace_back(std::move(name), tag.AsDict().GetString("value"));
  }
}

void ManagedClient::ReportPolicyResult(int64_t policyId, int status) {
  if ((status & APPLY_REPORT_LATER) != 0) return;
  const bool success = (status & APPLY_FAILED) == 0;
  std::string data;
  FormatString(data, "{\"policy_id\":%Ld,\"success\":%s,\"status\":%d}",
               static_cast<long long>(policyId), success ? "true" : "false", status);
  HistoryReporter::Instance().ReportAgentEvent("Apply policy", 3, HistoryEvent::kTrace, 1, "App",
                                               ByteVector(data.data(), data.size()));
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%spolicy[%Ld] applying - old id: %Ld, new id: %Ld, status: %d", Prefix().c_str(),
           static_cast<long long>(policyId), static_cast<long long>(context_.policyId),
           static_cast<long long>(policyId), status);
  if (success) context_.policyId = policyId;
  lastStatus_ = BencEntity(BENC_DICT);
  lastResources_ = BencEntity(BENC_DICT);
  if (SyncManager* manager = SyncManager::Instance()) manager->MarkConfigDirty();
}

bool ManagedClient::ReapplyPolicy() {
  if (IsStoredPolicyEmpty()) return false;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "ORX[%p]: Reapplying policy",
           static_cast<const void*>(this));
  BencEntity copy(context_.policy);
  copy.AsDict().Delete("tags");
  return ApplyPolicy(copy.AsDict());
}
