#include "api/desktop/SyncApi.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <utility>

#include "gui/webui/ApiLogMasking.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace SyncApi {
namespace {

struct MethodRow {
  const char* name;
  Method method;
  CoMethod coMethod;
};

// The method table, in its order.
const MethodRow kMethods[] = {
    {"set_prefs", nullptr, SetPrefs},
    {"get_folders", GetFolders, nullptr},
    {"add_folder", AddFolder, nullptr},
    {"add_folder_path", AddFolderPath, nullptr},
    {"remove_folder", RemoveFolder, nullptr},
    {"get_folder_hosts", GetFolderHosts, nullptr},
    {"set_folder_hosts", SetFolderHosts, nullptr},
    {"get_folder_prefs", GetFolderPrefs, nullptr},
    {"set_folder_prefs", SetFolderPrefs, nullptr},
    {"set_folder_path", SetFolderPath, nullptr},
    {"set_transfer_secret", SetTransferSecret, nullptr},
    {"get_secrets", GetSecrets, nullptr},
    {"get_os", GetOs, nullptr},
    {"get_version", GetVersion, nullptr},
    {"get_speed", GetSpeed, nullptr},
    {"get_net_speed", GetNetSpeed, nullptr},
    {"get_folder_peers", GetFolderPeers, nullptr},
    {"set_peers_policy", SetPeersPolicy, nullptr},
    {"stop_file_download", StopFileDownload, nullptr},
    {"get_download_priority_events", GetDownloadPriorityEvents, nullptr},
    {"shutdown", Shutdown, nullptr},
    {"get_prefs", GetPrefs, nullptr},
    {"get_files", GetFiles, nullptr},
    {"get_file_pieces", GetFilePieces, nullptr},
    {"set_file_prefs", SetFilePrefs, nullptr},
    {"get_num_active_torrents", GetNumActiveTorrents, nullptr},
    {"get_active_torrents", GetActiveTorrents, nullptr},
    {"clean_folder", CleanFolder, nullptr},
    {"set_debug_options", SetDebugOptions, nullptr},
    {"get_peerid", GetPeerId, nullptr},
    {"cancel_downloading", CancelDownloading, nullptr},
    {"set_speed_limits", SetSpeedLimits, nullptr},
    {"get_speed_limits", GetSpeedLimits, nullptr},
    {"is_syncing", IsSyncing, nullptr},
    {"remove_path", RemovePath, nullptr},
    {"simulate_unhandled_exception", SimulateUnhandledException, nullptr},
    {"get_transfers", GetTransfers, nullptr},
    {"get_transfer_activities", GetTransferActivities, nullptr},
    {"get_transfer_scans", GetTransferScans, nullptr},
    {"add_transfer", AddTransfer, nullptr},
    {"remove_transfer", RemoveTransfer, nullptr},
    {"add_transfer_path", AddTransferPath, nullptr},
    {"set_transfer_command", SetTransferCommand, nullptr},
    {"set_transfer_completed", SetTransferCompleted, nullptr},
    {"set_transfer_ttl", SetTransferTtl, nullptr},
    {"set_cloud_credentials", SetCloudCredentials, nullptr},
    {"test_net_speed", TestNetworkSpeed, nullptr},
    {"get_max_event_id", GetMaxEventId, nullptr},
    {"set_server_addr", SetServerAddr, nullptr},
    {"get_server_shared_locks", GetServerSharedLocks, nullptr},
    {"ignore_warning", IgnoreWarning, nullptr},
    {"set_allowed_merge_peers", SetAllowedMergePeers, nullptr},
    {"get_connectivity_report", GetConnectivityReport, nullptr},
    {"get_base_transfer_info", GetBaseTransferInfo, nullptr},
    {"break_fs_access", BreakFsAccess, nullptr},
    {"get_postponed_jobs", GetPostponedJobs, nullptr},
    {"set_postponed_job_path", SetPostponedJobPath, nullptr},
    {"get_peer_id_b32_to_hash_key_64_map", GetPeerIdB32ToHashKey64Map, nullptr},
};

struct MethodMaps {
  std::map<std::string, Method> methods;
  std::map<std::string, CoMethod> coMethods;
  MethodMaps() {
    for (const MethodRow& row : kMethods) {
      if (row.coMethod != nullptr) {
        coMethods.emplace(row.name, row.coMethod);
      } else {
        methods.emplace(row.name, row.method);
      }
    }
  }
};

// Built during static initialisation, before any thread starts.
const MethodMaps& Maps() {
  static const MethodMaps* maps = new MethodMaps();
  return *maps;
}
[[maybe_unused]] const MethodMaps& kBuiltAtStart = Maps();

// The request for the log: credential values masked, also inside the
// parameters that carry a JSON document (add_folder's cluster_info).
std::string MaskedRequest(const BencEntity& params) {
  BencEntity masked(params);
  masked.RemoveSensitiveInfo();
  if (masked.GetKind() == BENC_DICT) {
    for (auto& [key, value] : masked.GetMapUnchecked()) {
      if (!value.IsString()) continue;
      const std::string& text = value.GetStringRef();
      if (text.empty() || (text[0] != '{' && text[0] != '[')) continue;
      BencEntity document = JsonToBenc(text);
      if (document.GetKind() != BENC_DICT && document.GetKind() != BENC_LIST) continue;
      document.RemoveSensitiveInfo();
      value.SetString(document.ToJson().c_str());
    }
  }
  return masked.ToJson();
}

std::string MaskedReply(const std::string& reply) {
  // Our own replies in one pass; any other text through the model.
  std::string masked = reply;
  if (MaskWrittenJson(masked)) return masked;
  BencEntity parsed = JsonToBenc(reply);
  if (parsed.GetKind() == BENC_NONE || parsed.GetKind() == BENC_INVALID) return reply;
  parsed.RemoveSensitiveInfo();
  return parsed.ToJson();
}

}  // namespace

const std::string* TextParam(const BencEntity* params, const char* key) {
  const BencEntity* value = params->Find(key);
  return value != nullptr && value->IsString() ? &value->GetStringRef() : nullptr;
}

bool FlagParam(const BencEntity* params, const char* key) {
  const BencEntity* value = params->Find(key);
  if (value == nullptr) return false;
  if (value->IsInteger()) return value->GetInt64(0) != 0;
  return value->IsString() && atoi(value->GetString().c_str()) != 0;
}

bool HasIdOrSecret(const BencEntity* params) {
  return params->Find("id") != nullptr || params->Find("secret") != nullptr;
}

bool IsKnownMethod(const std::string& method) {
  return Maps().methods.count(method) != 0 || Maps().coMethods.count(method) != 0;
}

std::vector<std::string> MethodNames() {
  std::vector<std::string> names;
  for (const MethodRow& row : kMethods) names.push_back(row.name);
  return names;
}

size_t MethodCount() {
  return Maps().methods.size() + Maps().coMethods.size();
}

QM_COROUTINE CoTask::BaseTask<std::suspend_never> Dispatch(std::string method,
                                                           const BencEntity& params,
                                                           std::string& reply, int32_t& error,
                                                           CoUtil::Scheduler& scheduler) {
  error = kInvalidMethod;
  if (IsLogEnabled(LogCategory::kLocalApi)) {
    // The request's own credential keys and those inside its JSON-valued
    // parameters (masking the same text twice would mask the masks).
    LogDebug(LogCategory::kLocalApi, "APIv1: [%S] <- %S", method.c_str(),
             MaskedRequest(params).c_str());
  }
  if (const BencEntity* token = params.Find("pid_as_token"); token != nullptr) {
    const int32_t given = atoi(token->GetString().c_str());
    const int32_t pid = static_cast<int32_t>(getpid());
    if (given != pid) {
      LogDebug(LogCategory::kLocalApi, "APIv1: got unexpected pid token %u, expected %u",
               static_cast<uint32_t>(given), static_cast<uint32_t>(pid));
      error = kBadPidToken;
      co_return;
    }
  }
  const MethodMaps& maps = Maps();
  if (auto co = maps.coMethods.find(method); co != maps.coMethods.end()) {
    co_await co->second(&params, reply, error, scheduler);
  } else if (auto sync = maps.methods.find(method); sync != maps.methods.end()) {
    error = sync->second(&params, reply);
  }
  if (IsLogEnabled(LogCategory::kLocalApi)) {
    LogDebug(LogCategory::kLocalApi, "APIv1: [%S] -> %s", method.c_str(),
             MaskedReply(reply).c_str());
  }
}

std::string ErrorText(int32_t code, const std::string& method) {
  switch (code) {
    case kInvalidMethod:
      return "Invalid API method name or format.";
    case kMissingParameter:
      return method.empty() ? "Specify all the required parameters"
                            : "Specify all the required parameters for " + method + ".";
    case kInvalidParameter:
      return "Invalid parameter";
    default:
      return "Unknown error";
  }
}

}  // namespace SyncApi
