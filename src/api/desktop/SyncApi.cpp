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

// A method of the table whose handler is not part of this build yet: it
// answers as a method that does not exist.
int32_t NotBuilt(const BencEntity*, std::string&) {
  return kInvalidMethod;
}

struct MethodRow {
  const char* name;
  Method method;
  CoMethod coMethod;
};

// The method table, in its order.
const MethodRow kMethods[] = {
    {"set_prefs", nullptr, SetPrefs},
    {"get_folders", NotBuilt, nullptr},
    {"add_folder", NotBuilt, nullptr},
    {"add_folder_path", NotBuilt, nullptr},
    {"remove_folder", NotBuilt, nullptr},
    {"get_folder_hosts", GetFolderHosts, nullptr},
    {"set_folder_hosts", NotBuilt, nullptr},
    {"get_folder_prefs", NotBuilt, nullptr},
    {"set_folder_prefs", NotBuilt, nullptr},
    {"set_folder_path", NotBuilt, nullptr},
    {"set_transfer_secret", NotBuilt, nullptr},
    {"get_secrets", GetSecrets, nullptr},
    {"get_os", GetOs, nullptr},
    {"get_version", GetVersion, nullptr},
    {"get_speed", NotBuilt, nullptr},
    {"get_net_speed", NotBuilt, nullptr},
    {"get_folder_peers", NotBuilt, nullptr},
    {"set_peers_policy", NotBuilt, nullptr},
    {"stop_file_download", NotBuilt, nullptr},
    {"get_download_priority_events", NotBuilt, nullptr},
    {"shutdown", Shutdown, nullptr},
    {"get_prefs", NotBuilt, nullptr},
    {"get_files", NotBuilt, nullptr},
    {"get_file_pieces", NotBuilt, nullptr},
    {"set_file_prefs", NotBuilt, nullptr},
    {"get_num_active_torrents", NotBuilt, nullptr},
    {"get_active_torrents", NotBuilt, nullptr},
    {"clean_folder", NotBuilt, nullptr},
    {"set_debug_options", SetDebugOptions, nullptr},
    {"get_peerid", GetPeerId, nullptr},
    {"cancel_downloading", NotBuilt, nullptr},
    {"set_speed_limits", SetSpeedLimits, nullptr},
    {"get_speed_limits", GetSpeedLimits, nullptr},
    {"is_syncing", IsSyncing, nullptr},
    {"remove_path", NotBuilt, nullptr},
    {"simulate_unhandled_exception", SimulateUnhandledException, nullptr},
    {"get_transfers", NotBuilt, nullptr},
    {"get_transfer_activities", NotBuilt, nullptr},
    {"get_transfer_scans", NotBuilt, nullptr},
    {"add_transfer", NotBuilt, nullptr},
    {"remove_transfer", NotBuilt, nullptr},
    {"add_transfer_path", NotBuilt, nullptr},
    {"set_transfer_command", NotBuilt, nullptr},
    {"set_transfer_completed", NotBuilt, nullptr},
    {"set_transfer_ttl", NotBuilt, nullptr},
    {"set_cloud_credentials", NotBuilt, nullptr},
    {"test_net_speed", NotBuilt, nullptr},
    {"get_max_event_id", GetMaxEventId, nullptr},
    {"set_server_addr", NotBuilt, nullptr},
    {"get_server_shared_locks", NotBuilt, nullptr},
    {"ignore_warning", NotBuilt, nullptr},
    {"set_allowed_merge_peers", NotBuilt, nullptr},
    {"get_connectivity_report", NotBuilt, nullptr},
    {"get_base_transfer_info", NotBuilt, nullptr},
    {"break_fs_access", NotBuilt, nullptr},
    {"get_postponed_jobs", NotBuilt, nullptr},
    {"set_postponed_job_path", NotBuilt, nullptr},
    {"get_peer_id_b32_to_hash_key_64_map", NotBuilt, nullptr},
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

std::string MaskedReply(const std::string& reply) {
  BencEntity parsed = JsonToBenc(reply);
  if (parsed.GetKind() == BENC_NONE || parsed.GetKind() == BENC_INVALID) return reply;
  parsed.RemoveSensitiveInfo();
  return parsed.ToJson();
}

}  // namespace

bool IsKnownMethod(const std::string& method) {
  return Maps().methods.count(method) != 0 || Maps().coMethods.count(method) != 0;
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
    std::string masked = params.ToJson();
    MaskSensitiveJson(masked);
    LogDebug(LogCategory::kLocalApi, "APIv1: [%S] <- %S", method.c_str(), masked.c_str());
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
