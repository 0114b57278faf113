// The APIv1 methods about the agent as a whole.
#include <signal.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <thread>

#include "api/desktop/SyncApi.h"
#include "api/desktop/SyncApiLocator.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/Transport.h"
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
  RequestQuit(0, "", false);
  reply = ErrorReply(0);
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

const std::string* TextParam(const BencEntity* params, const char* key) {
  const BencEntity* value = params->Find(key);
  return value != nullptr && value->IsString() ? &value->GetStringRef() : nullptr;
}

// An unsigned number in any base prefix, whole and in range. A leading minus
// is refused: the C conversion would wrap "-1" to the largest value.
bool ReadUnsigned(const std::string& text, uint64_t* out) {
  const size_t first = text.find_first_not_of(" \t\n\v\f\r");
  if (first == std::string::npos || text[first] == '-') return false;
  return ParseUInt64(text.c_str(), out) == kParseNumberOk;
}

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
  if (!ReadUnsigned(*up, &upKiB) || !ReadUnsigned(*down, &downKiB)) return kInvalidParameter;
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
