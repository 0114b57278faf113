// The APIv1 methods about the agent as a whole.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiCommon.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SettingDescriptor.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "lang/Languages.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/Transport.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BuildIdentity.h"
#include "util/ParseUtil.h"
#include "util/Version.h"
#include "util/linux/SyncPlatformAPI.h"

namespace SyncApi {
namespace {

std::string ErrorReply(int64_t code) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", code);
  return reply.ToJson();
}

}  // namespace

int32_t GetOs(const BencEntity*, std::string& reply) {
  BencEntity answer(BENC_DICT);
  answer.InsertString("os", SyncPlatformAPI::GetOSName());
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetVersion(const BencEntity*, std::string& reply) {
  BencEntity answer(BENC_DICT);
  answer.InsertString("branding", "ORX");
  answer.InsertString("commit", BuildRevisionText());
  answer.InsertString("version", Version::Current().ToString(4));
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetMaxEventId(const BencEntity*, std::string& reply) {
  reply = "97";
  return kSuccess;
}

int32_t IsSyncing(const BencEntity*, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  BencEntity answer(BENC_DICT);
  answer.InsertInt("error", 0);
  answer.InsertBool("value", manager != nullptr && manager->IsSyncing());
  reply = answer.ToJson();
  return kSuccess;
}

int32_t Shutdown(const BencEntity*, std::string& reply) {
  // The quit travels through the core thread, so this reply goes out first.
  RequestQuit(0, "shutdown asked through the local API", false);
  reply = ErrorReply(0);
  return kSuccess;
}

namespace {

// A setting of the store as get_prefs shows it: booleans 0 or 1, every
// other kind its value text.
void InsertSetting(BencodedDict& out, const char* key, SettingId id) {
  if (id == kNoSetting) return;
  const int flag = Settings::GetBoolValue(id);
  if (flag >= 0) {
    out.InsertInt(key, flag);
  } else {
    out.InsertString(key, Settings::GetValueText(id));
  }
}

int64_t SettingNumber(const char* name) {
  const SettingId id = Settings::FindKey(name);
  if (id == kNoSetting) return 0;
  const int flag = Settings::GetBoolValue(id);
  if (flag >= 0) return flag;
  return atoll(Settings::GetValueText(id).c_str());
}

}  // namespace

const std::vector<SettingId>& GetApiPrefIds(bool wide) {
  // Collected once: the table of settings never changes while running.
  static const std::vector<SettingId>* ids[2] = {nullptr, nullptr};
  const int which = wide ? 1 : 0;
  if (ids[which] == nullptr) {
    auto* collected = new std::vector<SettingId>();
    Settings::CollectKeys(*collected, wide ? 192 : 128);
    ids[which] = collected;
  }
  return *ids[which];
}

int32_t GetPrefs(const BencEntity*, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  BencEntity answer(BENC_DICT);
  answer.InsertString("device_name", manager != nullptr ? manager->GetDeviceName() : "");
  answer.InsertInt64("listening_port", SettingNumber("bind_port"));
  answer.InsertInt64("use_upnp", SettingNumber("upnp"));
  answer.InsertInt64("download_limit", SettingNumber("max_dl_rate"));
  answer.InsertInt64("upload_limit", SettingNumber("max_ul_rate"));
  const int64_t lang = SettingNumber("language");
  answer.InsertInt64("lang", lang);
  answer.InsertString("lang_iso", LanguageCodeFromId(static_cast<int32_t>(lang)));
  // Without a console client no policy was ever applied.
  const std::shared_ptr<ManagedClient> console =
      manager != nullptr ? manager->GetManagedClient() : nullptr;
  answer.InsertInt64("last_policy_id", console != nullptr ? console->GetPolicyId() : -1);
  // The fixed keys above stay as they are: an insert keeps the first value.
  for (SettingId id : GetApiPrefIds(false)) {
    const SettingDescriptor* key = Settings::GetKey(id);
    if (key != nullptr && key->name != nullptr) InsertSetting(answer, key->name, id);
  }
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetSpeed(const BencEntity*, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  BencEntity answer(BENC_DICT);
  answer.InsertInt64("download",
                     manager != nullptr ? manager->GetTransferTotals().downloadRate : 0);
  answer.InsertInt64("upload", manager != nullptr ? manager->GetTransferTotals().uploadRate : 0);
  reply = answer.ToJson();
  return kSuccess;
}

int32_t GetNetSpeed(const BencEntity*, std::string& reply) {
  SyncManager* manager = SyncManager::Instance();
  int64_t down = 0;
  int64_t up = 0;
  int64_t downBytes = 0;
  int64_t upBytes = 0;
  if (manager != nullptr) {
    for (const BaseTransfer* transfer : manager->GetAllTransfers()) {
      down += std::max<int64_t>(transfer->netDownRate, 0);
      up += std::max<int64_t>(transfer->netUpRate, 0);
    }
    downBytes = manager->GetTransferTotals().bytesDown;
    upBytes = manager->GetTransferTotals().bytesUp;
  }
  BencEntity answer(BENC_DICT);
  answer.InsertInt64("download", down);
  answer.InsertInt64("downloadBytes", downBytes);
  answer.InsertInt64("upload", up);
  answer.InsertInt64("uploadBytes", upBytes);
  reply = answer.ToJson();
  return kSuccess;
}

int32_t SetServerAddr(const BencEntity* params, std::string& reply) {
  const BencEntity* given = params->Find("addr");
  std::string address = given != nullptr && given->IsString() ? given->GetString() : "";
  SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<ManagedClient> console =
      manager != nullptr ? manager->GetManagedClient() : nullptr;
  // Normalised (the console's port when none is given); an empty address
  // is refused.
  const bool taken = console != nullptr && console->SetManagementServer(address);
  if (taken) manager->MarkConfigDirty();
  reply = ErrorReply(taken ? 0 : 1);
  return kSuccess;
}

int32_t SimulateUnhandledException(const BencEntity*, std::string& reply) {
  std::thread([] {
    LogDebug(LogCategory::kLocalApi, "APIv1: will crash in 1 second");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    raise(SIGSEGV);
  }).detach();
  reply = ErrorReply(0);
  return kSuccess;
}

}  // namespace SyncApi

namespace SyncApi {
namespace {

// A value the console or the command line fixed stays.
void StoreRate(const char* name, uint64_t kib) {
  if (Settings::IsReadOnly(name)) {
    LogMessage(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed", name);
    return;
  }
  Settings::SetValue(Settings::FindKey(name), std::to_string(kib));
}

int32_t LimitKiB(uint32_t limit) {
  return limit == NetQuota::kNoLimit ? -1 : static_cast<int32_t>(limit >> 10);
}

}  // namespace

int32_t GetSpeedLimits(const BencEntity*, std::string& reply) {
  const NetQuota& quota = NetQuota::Instance();
  BencEntity answer(BENC_DICT);
  answer.InsertInt("error", 0);
  answer.InsertInt("recv", LimitKiB(quota.GetDownloadLimit()));
  answer.InsertInt("send", LimitKiB(quota.GetUploadLimit()));
  reply = answer.ToJson();
  return kSuccess;
}

int32_t SetSpeedLimits(const BencEntity* params, std::string& reply) {
  const std::string* up = TextParam(params, "up");
  const std::string* down = TextParam(params, "down");
  const std::string* transport = TextParam(params, "transport");
  if (up == nullptr || down == nullptr || transport == nullptr) return kMissingParameter;
  if (TransportFromName(*transport) == TRANSPORT::UNKNOWN) return kInvalidParameter;
  uint64_t upKiB = 0;
  uint64_t downKiB = 0;
  if (!SyncApiCommon::ReadUnsigned(*up, &upKiB) ||
      !SyncApiCommon::ReadUnsigned(*down, &downKiB)) return kInvalidParameter;
  constexpr uint64_t kMaxKiB = (NetQuota::kNoLimit - 1) >> 10;
  if (upKiB > kMaxKiB || downKiB > kMaxKiB) return kInvalidParameter;
  // KiB per second as get_speed_limits reports them, 0 unlimited, for every
  // transport: the agent's rate settings, which the quota is built from (and
  // rebuilt from whenever they are applied), then applied.
  StoreRate("max_ul_rate", upKiB);
  StoreRate("max_dl_rate", downKiB);
  Net::ApplyQuotaLimits();
  Settings::Save();
  reply = ErrorReply(0);
  return kSuccess;
}

int32_t GetPeerId(const BencEntity* params, std::string& reply) {
  PeerID id = PeerID::GetCurrent();
  if (params->Find("id") != nullptr) {
    const BaseTransfer* folder = FindFolderByParams(*params);
    if (folder == nullptr) return kInvalidParameter;
    if (folder->folderKey != nullptr && !folder->folderKey->GetPeerIDOrEmpty().IsEmpty()) {
      id = folder->folderKey->GetPeerIDOrEmpty();
    }
  }
  BencEntity answer(BENC_DICT);
  answer.InsertInt("error", 0);
  answer.InsertString("peerid", id.ToBase32());
  reply = answer.ToJson();
  return kSuccess;
}

int32_t SetDebugOptions(const BencEntity* params, std::string& reply) {
  DebugOptions* options = DebugOptions::Get();
  if (options == nullptr) return kInvalidParameter;
  auto optional = [&](const char* key) -> std::optional<std::string_view> {
    const std::string* text = TextParam(params, key);
    if (text == nullptr) return std::nullopt;
    return std::string_view(*text);
  };
  const std::optional<std::string_view> flags = optional("flags");
  // The override reader takes no empty text: refused before anything changes.
  if (flags.has_value() && flags->empty()) return kInvalidParameter;
  switch (options->ApplyApiOptions(optional("log_mask"), optional("features_mask"), flags)) {
    case DebugOptions::ApiResult::kApplied:
      reply = ErrorReply(0);
      return kSuccess;
    case DebugOptions::ApiResult::kNoParameters:
      return kMissingParameter;
    case DebugOptions::ApiResult::kInvalidNumber:
      return kInvalidParameter;
  }
  return kInvalidParameter;
}

}  // namespace SyncApi
