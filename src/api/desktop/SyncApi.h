#pragma once

#include <coroutine>
#include <cstdint>
#include <string>
#include <vector>

#include "util/CoTask.h"
#include "util/CoUtil.h"

class BencEntity;

// The APIv1 methods: one handler per method, named after it in CamelCase,
// taking the request's parameters (query texts) and writing the whole reply
// text; the result is an Error code, and a non-zero one replaces the reply by
// the error object. Dispatch finds the handler in the two method maps
// (synchronous ones and the one coroutine handler), both built once from the
// method table.
//
// Threads: the core message thread, under the core lock.
namespace SyncApi {

enum Error : int32_t {
  kSuccess = 0,
  kInvalidMethod = 1,
  kMissingParameter = 2,
  kInvalidParameter = 3,
  kFolderDeleting = 5,
  kBadPidToken = 6,
};

using Method = int32_t (*)(const BencEntity* params, std::string& reply);
using CoMethod = CoTask::BaseTask<std::suspend_never> (*)(const BencEntity* params,
                                                          std::string& reply, int32_t& error,
                                                          CoUtil::Scheduler& scheduler);

// Runs the named method: error starts at 1 and ends as the handler's code;
// the request and the reply are logged (mask 0x400) with secrets masked.
// Finished on return for a synchronous handler; otherwise when the coroutine
// handler's task is.
CoTask::BaseTask<std::suspend_never> Dispatch(std::string method, const BencEntity& params,
                                              std::string& reply, int32_t& error,
                                              CoUtil::Scheduler& scheduler);
std::string ErrorText(int32_t code, const std::string& method);

// Whether a name is in either map (tests and the table's own check).
bool IsKnownMethod(const std::string& method);
size_t MethodCount();
// Every method's name, in the table's order (the local faces' gate test).
std::vector<std::string> MethodNames();
// Whether the table marks the method's change as living in no saved file.
bool MethodKeepsNothing(const std::string& method);

// The text of a parameter; null when it is absent or not a single text.
const std::string* TextParam(const BencEntity* params, const char* key);
// A flag as the desktop client sends it: an integer, or a text's leading
// digits as C's atoi reads them ("1" is set, "true" and "yes" are not).
bool FlagParam(const BencEntity* params, const char* key);
// The parameters name a folder by "id" or "secret".
bool HasIdOrSecret(const BencEntity* params);

// Handlers, by the table.
CoTask::BaseTask<std::suspend_never> SetPrefs(const BencEntity* params, std::string& reply,
                                              int32_t& error, CoUtil::Scheduler& scheduler);
int32_t GetOs(const BencEntity* params, std::string& reply);
int32_t GetVersion(const BencEntity* params, std::string& reply);
int32_t Shutdown(const BencEntity* params, std::string& reply);
int32_t IsSyncing(const BencEntity* params, std::string& reply);
int32_t GetMaxEventId(const BencEntity* params, std::string& reply);
int32_t SimulateUnhandledException(const BencEntity* params, std::string& reply);
int32_t GetSpeedLimits(const BencEntity* params, std::string& reply);
int32_t SetSpeedLimits(const BencEntity* params, std::string& reply);
int32_t SetDebugOptions(const BencEntity* params, std::string& reply);
int32_t GetSecrets(const BencEntity* params, std::string& reply);
int32_t GetFolderHosts(const BencEntity* params, std::string& reply);
int32_t GetPeerId(const BencEntity* params, std::string& reply);

// Folder methods.
int32_t GetFolders(const BencEntity* params, std::string& reply);
int32_t AddFolder(const BencEntity* params, std::string& reply);
int32_t AddFolderPath(const BencEntity* params, std::string& reply);
int32_t RemoveFolder(const BencEntity* params, std::string& reply);
int32_t CleanFolder(const BencEntity* params, std::string& reply);
int32_t RemovePath(const BencEntity* params, std::string& reply);

// Agent information.
int32_t GetPrefs(const BencEntity* params, std::string& reply);
int32_t GetSpeed(const BencEntity* params, std::string& reply);
int32_t GetNetSpeed(const BencEntity* params, std::string& reply);
int32_t SetServerAddr(const BencEntity* params, std::string& reply);
// The ids of the settings get_prefs lists (group 128), or with wide those of
// groups 128 and 64; collected on first use and kept.
const std::vector<uint32_t>& GetApiPrefIds(bool wide);

// Entries, peers and peer control (SyncApiPeers.cpp).
int32_t SetFilePrefs(const BencEntity* params, std::string& reply);
int32_t CancelDownloading(const BencEntity* params, std::string& reply);
int32_t GetFolderPeers(const BencEntity* params, std::string& reply);
int32_t SetAllowedMergePeers(const BencEntity* params, std::string& reply);
int32_t GetConnectivityReport(const BencEntity* params, std::string& reply);
int32_t SetPeersPolicy(const BencEntity* params, std::string& reply);
int32_t StopFileDownload(const BencEntity* params, std::string& reply);
int32_t GetPeerIdB32ToHashKey64Map(const BencEntity* params, std::string& reply);

// Inspection and diagnostics (SyncApiDiagnostics.cpp).
int32_t GetFiles(const BencEntity* params, std::string& reply);
int32_t GetBaseTransferInfo(const BencEntity* params, std::string& reply);
int32_t GetFilePieces(const BencEntity* params, std::string& reply);
int32_t GetTransferScans(const BencEntity* params, std::string& reply);
int32_t GetTransferActivities(const BencEntity* params, std::string& reply);
int32_t GetServerSharedLocks(const BencEntity* params, std::string& reply);
int32_t IgnoreWarning(const BencEntity* params, std::string& reply);
int32_t BreakFsAccess(const BencEntity* params, std::string& reply);
int32_t GetDownloadPriorityEvents(const BencEntity* params, std::string& reply);

// Torrents, the speed test and cloud credentials (SyncApiTorrents.cpp).
int32_t GetNumActiveTorrents(const BencEntity* params, std::string& reply);
int32_t GetActiveTorrents(const BencEntity* params, std::string& reply);
int32_t TestNetworkSpeed(const BencEntity* params, std::string& reply);
int32_t SetCloudCredentials(const BencEntity* params, std::string& reply);

// Transfer jobs.
int32_t GetTransfers(const BencEntity* params, std::string& reply);
int32_t AddTransfer(const BencEntity* params, std::string& reply);
int32_t SetTransferCommand(const BencEntity* params, std::string& reply);
int32_t GetPostponedJobs(const BencEntity* params, std::string& reply);
int32_t SetPostponedJobPath(const BencEntity* params, std::string& reply);
// A job's scripts from one text: one entry per system ("win", "osx",
// "linux") with its shell, file extension and the text.
BencEntity MakeCommandScripts(const std::string& text);

// Preferences.
int32_t GetFolderPrefs(const BencEntity* params, std::string& reply);
int32_t SetFolderPrefs(const BencEntity* params, std::string& reply);

// Folder and job configuration.
int32_t SetFolderPath(const BencEntity* params, std::string& reply);
int32_t SetTransferSecret(const BencEntity* params, std::string& reply);
int32_t SetFolderHosts(const BencEntity* params, std::string& reply);
int32_t RemoveTransfer(const BencEntity* params, std::string& reply);
int32_t AddTransferPath(const BencEntity* params, std::string& reply);
int32_t SetTransferCompleted(const BencEntity* params, std::string& reply);
int32_t SetTransferTtl(const BencEntity* params, std::string& reply);

}  // namespace SyncApi
