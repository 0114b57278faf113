#include "api/desktop/SyncApi.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

#include "core/ChangeSave.h"
#include "core/SyncError.h"
#include "gui/webui/ApiLogMasking.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace SyncApi {
namespace {

using ChangeSave::Keeps;
using ChangeSave::kKeepsBoth;
using ChangeSave::kKeepsNothing;
using ChangeSave::kKeepsSettings;
using ChangeSave::kKeepsState;

struct MethodRow {
  const char* name;
  Method method;
  CoMethod coMethod;
  Keeps keeps;
};

// The method table, in its order.
const MethodRow kMethods[] = {
    {"set_prefs", nullptr, SetPrefs, kKeepsBoth},
    {"get_folders", GetFolders, nullptr, kKeepsNothing},
    {"add_folder", AddFolder, nullptr, kKeepsState},
    {"add_folder_path", AddFolderPath, nullptr, kKeepsState},
    {"remove_folder", RemoveFolder, nullptr, kKeepsState},
    {"get_folder_hosts", GetFolderHosts, nullptr, kKeepsNothing},
    {"set_folder_hosts", SetFolderHosts, nullptr, kKeepsState},
    {"get_folder_prefs", GetFolderPrefs, nullptr, kKeepsNothing},
    {"set_folder_prefs", SetFolderPrefs, nullptr, kKeepsState},
    {"set_folder_path", SetFolderPath, nullptr, kKeepsState},
    {"set_transfer_secret", SetTransferSecret, nullptr, kKeepsState},
    {"get_secrets", GetSecrets, nullptr, kKeepsNothing},
    {"get_os", GetOs, nullptr, kKeepsNothing},
    {"get_version", GetVersion, nullptr, kKeepsNothing},
    {"get_speed", GetSpeed, nullptr, kKeepsNothing},
    {"get_net_speed", GetNetSpeed, nullptr, kKeepsNothing},
    {"get_folder_peers", GetFolderPeers, nullptr, kKeepsNothing},
    {"set_peers_policy", SetPeersPolicy, nullptr, kKeepsState},
    {"stop_file_download", StopFileDownload, nullptr, kKeepsNothing},
    {"get_download_priority_events", GetDownloadPriorityEvents, nullptr, kKeepsNothing},
    {"shutdown", Shutdown, nullptr, kKeepsNothing},
    {"get_prefs", GetPrefs, nullptr, kKeepsNothing},
    {"get_files", GetFiles, nullptr, kKeepsNothing},
    {"get_file_pieces", GetFilePieces, nullptr, kKeepsNothing},
    {"set_file_prefs", SetFilePrefs, nullptr, kKeepsNothing},
    {"get_num_active_torrents", GetNumActiveTorrents, nullptr, kKeepsNothing},
    {"get_active_torrents", GetActiveTorrents, nullptr, kKeepsNothing},
    {"clean_folder", CleanFolder, nullptr, kKeepsNothing},
    {"set_debug_options", SetDebugOptions, nullptr, kKeepsNothing},
    {"get_peerid", GetPeerId, nullptr, kKeepsNothing},
    {"cancel_downloading", CancelDownloading, nullptr, kKeepsNothing},
    {"set_speed_limits", SetSpeedLimits, nullptr, kKeepsSettings},
    {"get_speed_limits", GetSpeedLimits, nullptr, kKeepsNothing},
    {"is_syncing", IsSyncing, nullptr, kKeepsNothing},
    {"remove_path", RemovePath, nullptr, kKeepsNothing},
    {"simulate_unhandled_exception", SimulateUnhandledException, nullptr, kKeepsNothing},
    {"get_transfers", GetTransfers, nullptr, kKeepsNothing},
    {"get_transfer_activities", GetTransferActivities, nullptr, kKeepsNothing},
    {"get_transfer_scans", GetTransferScans, nullptr, kKeepsNothing},
    {"add_transfer", AddTransfer, nullptr, kKeepsState},
    {"remove_transfer", RemoveTransfer, nullptr, kKeepsState},
    {"add_transfer_path", AddTransferPath, nullptr, kKeepsState},
    {"set_transfer_command", SetTransferCommand, nullptr, kKeepsState},
    {"set_transfer_completed", SetTransferCompleted, nullptr, kKeepsState},
    {"set_transfer_ttl", SetTransferTtl, nullptr, kKeepsState},
    {"set_cloud_credentials", SetCloudCredentials, nullptr, kKeepsState},
    {"test_net_speed", TestNetworkSpeed, nullptr, kKeepsNothing},
    {"get_max_event_id", GetMaxEventId, nullptr, kKeepsNothing},
    {"set_server_addr", SetServerAddr, nullptr, kKeepsState},
    {"get_server_shared_locks", GetServerSharedLocks, nullptr, kKeepsNothing},
    {"ignore_warning", IgnoreWarning, nullptr, kKeepsState},
    {"set_allowed_merge_peers", SetAllowedMergePeers, nullptr, kKeepsState},
    {"get_connectivity_report", GetConnectivityReport, nullptr, kKeepsNothing},
    {"get_base_transfer_info", GetBaseTransferInfo, nullptr, kKeepsNothing},
    {"break_fs_access", BreakFsAccess, nullptr, kKeepsNothing},
    {"get_postponed_jobs", GetPostponedJobs, nullptr, kKeepsNothing},
    {"set_postponed_job_path", SetPostponedJobPath, nullptr, kKeepsState},
    {"get_peer_id_b32_to_hash_key_64_map", GetPeerIdB32ToHashKey64Map, nullptr, kKeepsNothing},
};

struct MethodMaps {
  std::map<std::string, Method> methods;
  std::map<std::string, CoMethod> coMethods;
  std::map<std::string, Keeps> keeps;
  MethodMaps() {
    for (const MethodRow& row : kMethods) {
      keeps.emplace(row.name, row.keeps);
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

// The refusal of a change that could not be saved.
std::string NotSavedReply(const std::string& text) {
  BencEntity reply(BENC_DICT);
  reply.InsertInt64("error", static_cast<int64_t>(SE_SETTINGS_NO_ACCESS));
  reply.InsertString("message", text);
  return reply.ToJson();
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

bool MethodKeepsNothing(const std::string& method) {
  const auto found = Maps().keeps.find(method);
  return found != Maps().keeps.end() && found->second == kKeepsNothing;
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
  const auto kept = maps.keeps.find(method);
  const Keeps keeps = kept != maps.keeps.end() ? kept->second : kKeepsNothing;
  // A file that cannot be written now refuses the change before it is made;
  // one that fails after it leaves the change in memory, to be saved once
  // there is room, and the answer says so rather than that it is done.
  std::string notSaved = keeps != kKeepsNothing ? ChangeSave::SaveKept(keeps) : std::string();
  if (!notSaved.empty()) {
    error = kSuccess;
    reply = NotSavedReply(notSaved);
  } else if (auto co = maps.coMethods.find(method); co != maps.coMethods.end()) {
    co_await co->second(&params, reply, error, scheduler);
  } else if (auto sync = maps.methods.find(method); sync != maps.methods.end()) {
    error = sync->second(&params, reply);
  }
  if (notSaved.empty() && keeps != kKeepsNothing && error == kSuccess) {
    notSaved = ChangeSave::SaveKept(keeps);
    if (!notSaved.empty()) {
      reply = NotSavedReply(notSaved + "; the change is kept until it can be saved");
    }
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
