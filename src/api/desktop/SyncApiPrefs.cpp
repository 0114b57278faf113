// The APIv1 preference methods: a folder's preferences and the agent's.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/ApiSettingsKeys.h"
#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiCommon.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/ApplySettingsChange.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "lang/Languages.h"
#include "lang/SyncLocalization.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/DiscoverySettings.h"
#include "net/KnownHosts.h"
#include "net/Network.h"
#include "net/NetworkState.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/BencEntity.h"
#include "util/ParseUtil.h"

namespace SyncApi {
namespace {

// Debug feature bits that override the settings.
constexpr uint32_t kFeatureNoLanSearch = 0x1;
constexpr uint32_t kFeatureNoRelay = 0x8;

// The folder preferences with handling of their own, in the order they
// are applied.
enum FolderPref {
  kUseSyncTrash,
  kUseRelayServer,
  kUseOnlyRelayServer,
  kSearchLan,
  kUseHosts,
  kUseTracker,
  kSelectiveSync,
  kOverwriteChanges,
  kLazyIndexing,
  kWindowsFsAclMode,
  kPosixFsAclMode,
  kPaused,
  kFolderPrefCount,
};
constexpr const char* kFolderPrefNames[kFolderPrefCount] = {
    "use_sync_trash", "use_relay_server",    "use_only_relay_server", "search_lan",
    "use_hosts",      "use_tracker",         "selective_sync",        "overwrite_changes",
    "lazy_indexing",  "windows_fs_acl_mode", "posix_fs_acl_mode",     "paused",
};

using FolderPrefValues = std::optional<int32_t>[kFolderPrefCount];

// A number of the fixed names: false for a text that is no number, which
// the caller refuses before changing anything (the C conversion's 0 would
// resume a folder asked "paused=yes").
bool ReadNumber(const std::string& text, int32_t* out) {
  bool ok = false;
  *out = ParseIntChecked(text.c_str(), &ok);
  return ok;
}

void SetOwnNumber(BaseTransfer& transfer, uint64_t key, int32_t value) {
  // The node logs and refuses a read-only value.
  if (transfer.settings != nullptr) {
    transfer.settings->SetValueFromText(key, std::to_string(value).c_str());
  }
}

// Every typed setting named by a parameter (with non-empty text when
// nonEmpty), set on the node from the text as its type reads it. A value a
// read-only mark holds (a console policy, the command line) stays, logged.
bool SetTypedSettingsByName(const BencEntity& params, TransferSettings& node, bool nonEmpty) {
  bool changed = false;
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* current = node.Find(index);
    if (current == nullptr) continue;
    const std::string* text = TextParam(&params, current->GetName().c_str());
    if (text == nullptr || (nonEmpty && text->empty())) continue;
    if (node.SetValueFromText(index, text->c_str())) changed = true;
  }
  return changed;
}

// The dedicated folder preferences, applied in order; true when any counts
// as a dedicated change (which suppresses the by-name pass).
bool ApplyFolderPrefs(BaseTransfer& transfer, const FolderPrefValues& values) {
  bool applied = false;
  const std::shared_ptr<SyncFilesController> controller = transfer.filesController;
  auto* folder = dynamic_cast<SyncFolder*>(&transfer);
  if (values[kUseRelayServer]) {
    SetOwnNumber(transfer, TransferSettings::kFolderDefaultsUseRelay,
                 *values[kUseRelayServer] != 0);
    applied = true;
  }
  if (values[kUseTracker]) {
    SetOwnNumber(transfer, TransferSettings::kFolderDefaultsUseTracker, *values[kUseTracker] != 0);
    applied = true;
  }
  if (values[kSearchLan]) {
    if (DiscoverySettings* discovery = transfer.GetDiscoverySettings(); discovery != nullptr) {
      discovery->SetSearchLan(*values[kSearchLan] != 0);
    } else if (transfer.settings != nullptr) {
      DiscoverySettings::StoreSearchLan(*transfer.settings, *values[kSearchLan] != 0);
    }
    applied = true;
  }
  if (values[kUseSyncTrash]) {
    const bool on = *values[kUseSyncTrash] != 0;
    if (folder != nullptr) folder->useTrash = on;
    if (controller && controller->trashFolder) controller->trashFolder->SetUseTrash(on);
    applied = true;
  }
  if (values[kUseHosts]) {
    transfer.SetKnownHostsUsed(*values[kUseHosts] != 0);
    applied = true;
  }
  if (values[kOverwriteChanges]) {
    if (controller) controller->SetOverwriteChanges(*values[kOverwriteChanges]);
    applied = true;
  }
  if (values[kLazyIndexing]) {
    if (controller) controller->SetLazyIndexing(*values[kLazyIndexing] != 0);
    applied = true;
  }
  if (values[kPosixFsAclMode]) {
    if (controller)
      SetOwnNumber(transfer, TransferSettings::kPosixFsAclMode, *values[kPosixFsAclMode]);
    applied = true;
  }
  if (values[kPaused]) {
    if (*values[kPaused] != 0) {
      transfer.Pause(FolderState::kPausedByUser, "API request");
    } else {
      transfer.Unpause(FolderState::kPausedByUser, "");
    }
  }
  return applied;
}

// The fixed names of set_prefs, in their order.
enum AgentPref {
  kDeviceName,
  kListeningPort,
  kUseUpnp,
  kDownloadLimit,
  kUploadLimit,
  kLang,
  kAgentPrefCount
};
constexpr const char* kAgentPrefNames[kAgentPrefCount] = {
    "device_name", "listening_port", "use_upnp", "download_limit", "upload_limit", "lang",
};

// The settings-store key whose row a fixed name's value is checked by, or
// null for one with a range of its own.
const char* RowOfAgentPref(int pref) {
  switch (pref) {
    case kListeningPort:
      return "bind_port";
    case kUseUpnp:
      return "upnp";
    default:
      return nullptr;
  }
}

// Reads the fixed names' numbers; false for a text that is no number (a
// language code such as "de" is one), or one outside its key's row (the
// rates: not below zero, 0 being no limit).
bool ReadAgentPrefs(const BencEntity& params, std::optional<int32_t> (&values)[kAgentPrefCount]) {
  for (int pref = kListeningPort; pref < kAgentPrefCount; ++pref) {
    const std::string* text = TextParam(&params, kAgentPrefNames[pref]);
    if (text == nullptr || text->empty()) continue;
    int32_t number = 0;
    if (pref == kLang && (*text)[0] != '-' && !isdigit(static_cast<unsigned char>((*text)[0]))) {
      number = LanguageIdFromCode(*text);
    } else if (!ReadNumber(*text, &number)) {
      return false;
    }
    if (const char* row = RowOfAgentPref(pref);
        row != nullptr &&
        Settings::Validate(Settings::FindKey(row), *text, false) != kSettingValid) {
      return false;
    }
    if ((pref == kDownloadLimit || pref == kUploadLimit) && number < 0) return false;
    values[pref] = number;
  }
  return true;
}

// False when a settings-store value given by name would not be taken: the
// call is refused before anything of it is applied, and the old value stays.
bool SettingsByNameParse(const BencEntity& params) {
  ApiSettingsKeys& keys = ApiSettingsKeys::Instance();
  for (const auto& [name, value] : params.GetMapUnchecked()) {
    int32_t id = 0;
    uint32_t type = 0;
    if (value.IsString() && keys.Contains(name.c_str(), &id, &type) &&
        Settings::Validate(static_cast<SettingId>(id), value.GetString(), false) != kSettingValid) {
      return false;
    }
  }
  return true;
}

// A settings-store value of the fixed names, unless a read-only mark holds
// it.
void StoreNumber(const char* name, int32_t value) {
  ApiSettingsKeys::Instance().ApplyValue(static_cast<int32_t>(Settings::FindKey(name)),
                                         std::to_string(value));
}

}  // namespace

int32_t GetFolderPrefs(const BencEntity* params, std::string& reply) {
  const BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  const TransferSettings& settings = transfer->SettingsLevel();
  BencEntity answer(BENC_DICT);
  answer.InsertInt("use_relay_server",
                   settings.GetBool(TransferSettings::kFolderDefaultsUseRelay) &&
                       !IsFeatureEnabled(kFeatureNoRelay));
  answer.InsertInt("use_tracker", settings.GetBool(TransferSettings::kFolderDefaultsUseTracker));
  answer.InsertInt("search_lan",
                   !IsFeatureEnabled(kFeatureNoLanSearch) &&
                       settings.GetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode) != 0);
  const KnownHosts* hosts = transfer->GetKnownHosts();
  answer.InsertInt("use_hosts", hosts != nullptr && hosts->IsUsed());
  answer.InsertInt("paused", transfer->IsPaused());
  const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
  if (controller) {
    answer.InsertInt("overwrite_changes", controller->GetOverwriteChanges());
    answer.InsertInt("lazy_indexing", controller->IsLazyIndexingEnabled());
    answer.InsertInt64("posix_fs_acl_mode", controller->GetPosixAclMode());
  }
  if (const auto* folder = dynamic_cast<const SyncFolder*>(transfer); folder != nullptr) {
    const bool trash = controller && controller->trashFolder
                           ? controller->trashFolder->GetUseTrash()
                           : folder->useTrash;
    answer.InsertInt("use_sync_trash", trash);
    answer.InsertInt("selective_sync", folder->IsSelectiveSync());
    answer.InsertInt("is_tss", folder->IsSelectiveSync() &&
                                   settings.GetBool(TransferSettings::kSystemNativePlaceholders));
  }
  reply = answer.ToJson();
  return kSuccess;
}

int32_t SetFolderPrefs(const BencEntity* params, std::string& reply) {
  BaseTransfer* transfer = FindTransferByParams(*params);
  if (transfer == nullptr) return kInvalidParameter;
  FolderPrefValues values;
  for (int pref = 0; pref < kFolderPrefCount; ++pref) {
    const std::string* text = TextParam(params, kFolderPrefNames[pref]);
    if (text == nullptr || text->empty()) continue;
    int32_t number = 0;
    if (!ReadNumber(*text, &number)) return kInvalidParameter;
    values[pref] = number;
  }
  const bool applied = ApplyFolderPrefs(*transfer, values);
  if (!values[kPaused] && !applied && transfer->settings != nullptr) {
    SetTypedSettingsByName(*params, *transfer->settings, true);
    // An empty condition is how a client removes it; the by-name pass takes
    // only texts that are not empty.
    if (const std::string* condition = TextParam(params, "pause_if");
        condition != nullptr && condition->empty()) {
      transfer->settings->ResetValue(TransferSettings::kPauseIf, false);
    }
    // The condition is compiled, and the folder paused or resumed, now.
    transfer->ProcessPauseIfSetting();
  }
  SyncApiCommon::MarkStateDirty();
  return GetFolderPrefs(params, reply);
}

QM_COROUTINE CoTask::BaseTask<std::suspend_never> SetPrefs(const BencEntity* params,
                                                           std::string& reply, int32_t& error,
                                                           CoUtil::Scheduler&) {
  std::optional<int32_t> values[kAgentPrefCount];
  if (!ReadAgentPrefs(*params, values) || !SettingsByNameParse(*params)) {
    error = kInvalidParameter;
    co_return;
  }
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) {
    error = kInvalidParameter;
    co_return;
  }
  if (const std::string* name = TextParam(params, "device_name"); name != nullptr) {
    manager->SetDeviceName(*name);
  }
  if (values[kListeningPort]) StoreNumber("bind_port", *values[kListeningPort]);
  if (values[kUseUpnp]) StoreNumber("upnp", *values[kUseUpnp] != 0);
  // The schedule's global limits; it applies them to the core at once,
  // so there is nothing to wait for.
  BandwidthSchedule& schedule = manager->GetBandwidthSchedule();
  if (values[kDownloadLimit]) {
    schedule.SetDownloadLimit(*values[kDownloadLimit] == 0 ? -1 : *values[kDownloadLimit],
                              BandwidthSchedule::kUser);
  }
  if (values[kUploadLimit]) {
    schedule.SetUploadLimit(*values[kUploadLimit] == 0 ? -1 : *values[kUploadLimit],
                            BandwidthSchedule::kUser);
  }
  if (values[kDownloadLimit] || values[kUploadLimit]) Net::ApplyQuotaLimits();
  if (values[kLang] && *values[kLang] != CoreSettings().language.load() &&
      !Settings::IsReadOnly("language")) {
    CoreSettings().language.store(*values[kLang]);
    SyncLocalization::Load(*values[kLang]);
  }
  // The exposed settings-store keys, then the agent's typed settings.
  ApiSettingsKeys& keys = ApiSettingsKeys::Instance();
  for (const auto& [name, value] : params->GetMapUnchecked()) {
    int32_t id = 0;
    uint32_t type = 0;
    if (value.IsString() && keys.Contains(name.c_str(), &id, &type)) {
      keys.ApplyValue(id, value.GetString());
    }
  }
  if (const std::shared_ptr<RunContext>& context = manager->GetRunContext(); context != nullptr) {
    if (std::shared_ptr<TransferSettings> agent = context->settings.Get(); agent != nullptr) {
      SetTypedSettingsByName(*params, *agent, false);
    }
  }
  SyncManager::SaveSettings();
  SyncApiCommon::MarkStateDirty();
  if (params->Find("network_reload") != nullptr) {
    NetworkState::PostNetworkChanged(NetworkState::Get().type);
  } else {
    ApplySettingsChange(false, false);
  }
  error = GetPrefs(params, reply);
}

}  // namespace SyncApi
