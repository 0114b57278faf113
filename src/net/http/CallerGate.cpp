/*
 * Decides who sent an HTTP request and whether that caller may go on. Judge settles identity from
 * the socket, the token or a password, then holds a web UI password holder against a table of rows
 * found by face and method name; owners skip the table. The verdict is kept in the request, so a
 * repeated call gets the same answer. HolderMayAsk is a separate step over the parameters, once
 * the row is known. Log lines about refusals go through throttles shared by all requests.
 */
#include "net/http/CallerGate.h"

#include <iterator>
#include <string>

#include "api/desktop/RestApiV3.h"
#include "core/PathAccess.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "gui/desktop/WebUICredentials.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/http/FailedLogins.h"
#include "net/http/HttpRequestType.h"
#include "net/http/IncomingConnection.h"
#include "net/http/Request.h"
#include "net/util/SockAddr.h"
#include "util/BencEntity.h"
#include "util/TimeBase.h"

namespace HttpServer::CallerGate {

namespace {

using enum Face;
using enum HolderRight;

// These reasons fill the detail of kNever rows and end up in the line JudgeHolder logs. In
// kPathsInside and kServedWithout rows the same field holds parameter names instead, so its
// meaning depends on the row's right.
constexpr const char* kConsole = "hands the agent to another management console";
constexpr const char* kRunsCode = "runs programs of the caller's choosing as the agent's user";
constexpr const char* kStops =
    "a debug method, or one that stops, restarts or crashes the agent or breaks its file access";
constexpr const char* kSecret = "gives or sets what only the agent's user may know";
constexpr const char* kOwnerToken = "the token makes its holder the agent's user";
constexpr const char* kLog = "the log holds paths and names of every folder and peer";
constexpr const char* kEverySetting =
    "sets any of the agent's settings by name, the console's proxy and its TLS checks among them";

// What a web UI password holder may do: every method of every face, so that
// a method added without a row is refused to holders until it has one.
const HolderRow kHolderRows[] = {
    // The local API (APIv1).
    {kApiV1, "set_prefs", kNever, kEverySetting},
    {kApiV1, "get_folders", kWithoutSecrets, nullptr},
    {kApiV1, "add_folder", kPathsInside, "dir"},
    {kApiV1, "add_folder_path", kPathsInside, "path"},
    {kApiV1, "remove_folder", kServed, nullptr},
    {kApiV1, "get_folder_hosts", kServed, nullptr},
    {kApiV1, "set_folder_hosts", kServed, nullptr},
    {kApiV1, "get_folder_prefs", kServed, nullptr},
    {kApiV1, "set_folder_prefs", kServed, nullptr},
    {kApiV1, "set_folder_path", kPathsInside, "dir"},
    {kApiV1, "set_transfer_secret", kNever, kSecret},
    {kApiV1, "get_secrets", kNever, kSecret},
    {kApiV1, "get_os", kServed, nullptr},
    {kApiV1, "get_version", kServed, nullptr},
    {kApiV1, "get_speed", kServed, nullptr},
    {kApiV1, "get_net_speed", kServed, nullptr},
    {kApiV1, "get_folder_peers", kServed, nullptr},
    {kApiV1, "set_peers_policy", kServed, nullptr},
    {kApiV1, "stop_file_download", kServed, nullptr},
    {kApiV1, "get_download_priority_events", kServed, nullptr},
    {kApiV1, "shutdown", kNever, kStops},
    {kApiV1, "get_prefs", kWithoutSecrets, nullptr},
    {kApiV1, "get_files", kServed, nullptr},
    {kApiV1, "get_file_pieces", kServed, nullptr},
    {kApiV1, "set_file_prefs", kServed, nullptr},
    {kApiV1, "get_num_active_torrents", kServed, nullptr},
    {kApiV1, "get_active_torrents", kServed, nullptr},
    {kApiV1, "clean_folder", kServed, nullptr},
    {kApiV1, "set_debug_options", kNever, kStops},
    {kApiV1, "get_peerid", kServed, nullptr},
    {kApiV1, "cancel_downloading", kServed, nullptr},
    {kApiV1, "set_speed_limits", kServed, nullptr},
    {kApiV1, "get_speed_limits", kServed, nullptr},
    {kApiV1, "is_syncing", kServed, nullptr},
    {kApiV1, "remove_path", kServed, nullptr},
    {kApiV1, "simulate_unhandled_exception", kNever, kStops},
    {kApiV1, "get_transfers", kWithoutSecrets, nullptr},
    {kApiV1, "get_transfer_activities", kServed, nullptr},
    {kApiV1, "get_transfer_scans", kServed, nullptr},
    {kApiV1, "add_transfer", kNever, kRunsCode},
    {kApiV1, "remove_transfer", kServed, nullptr},
    {kApiV1, "add_transfer_path", kPathsInside, "path"},
    {kApiV1, "set_transfer_command", kNever, kRunsCode},
    {kApiV1, "set_transfer_completed", kServed, nullptr},
    {kApiV1, "set_transfer_ttl", kServed, nullptr},
    {kApiV1, "set_cloud_credentials", kNever, kSecret},
    {kApiV1, "test_net_speed", kServed, nullptr},
    {kApiV1, "get_max_event_id", kServed, nullptr},
    {kApiV1, "set_server_addr", kNever, kConsole},
    {kApiV1, "get_server_shared_locks", kServed, nullptr},
    {kApiV1, "ignore_warning", kServed, nullptr},
    {kApiV1, "set_allowed_merge_peers", kServed, nullptr},
    {kApiV1, "get_connectivity_report", kServed, nullptr},
    {kApiV1, "get_base_transfer_info", kWithoutSecrets, nullptr},
    {kApiV1, "break_fs_access", kNever, kStops},
    {kApiV1, "get_postponed_jobs", kServed, nullptr},
    {kApiV1, "set_postponed_job_path", kPathsInside, "path"},
    {kApiV1, "get_peer_id_b32_to_hash_key_64_map", kServed, nullptr},
    // REST v3.
    {kRestV3, "GET /api/v3/token", kNever, kOwnerToken},
    {kRestV3, "GET /api/v3/client", kServed, nullptr},
    {kRestV3, "PATCH /api/v3/client", kNever, kStops},
    {kRestV3, "PATCH /api/v3/tags", kServed, nullptr},
    {kRestV3, "GET /api/v3/tags", kServed, nullptr},
    {kRestV3, "GET /api/v3/runs", kServed, nullptr},
    {kRestV3, "GET /api/v3/runs/{run_id}", kServed, nullptr},
    // A cluster configuration joins the transfer to the cluster it names,
    // with that cluster's secret: as set_transfer_secret, the agent's
    // user's alone.
    {kRestV3, "PATCH /api/v3/transfer", kServedWithout, "cluster_info"},
    // The web UI's actions: the server's own, then the script interface's.
    {kWebUI, "credentials", kServed, nullptr},
    {kWebUI, "getdir", kPathsInside, "dir"},
    {kWebUI, "getattr", kPathsInside, "path"},
    {kWebUI, "adddir", kPathsInside, "dir"},
    {kWebUI, "getfoldersettings", kServed, nullptr},
    {kWebUI, "getlog", kNever, kLog},
    {kWebUI, "downloadlog", kNever, kLog},
    {kWebUI, "events", kServed, nullptr},
    {kWebUI, "sleep", kServed, nullptr},
    {kWebUI, "getsysteminfo", kServed, nullptr},
    {kWebUI, "version", kServed, nullptr},
    {kWebUI, "getappinfo", kServed, nullptr},
    {kWebUI, "pause", kServed, nullptr},
    {kWebUI, "setpause", kServed, nullptr},
    {kWebUI, "getsyncfolders", kWithoutSecrets, nullptr},
    {kWebUI, "getstatuses", kServed, nullptr},
    {kWebUI, "settings", kWithoutSecrets, nullptr},
    {kWebUI, "ostype", kServed, nullptr},
    {kWebUI, "history", kServed, nullptr},
    {kWebUI, "localstorage", kServed, nullptr},
    {kWebUI, "setlocalstorage", kServed, nullptr},
    {kWebUI, "log", kServed, nullptr},
    {kWebUI, "debugmode", kServed, nullptr},
    {kWebUI, "setdebugmode", kServed, nullptr},
    {kWebUI, "getwebuicontext", kServed, nullptr},
    {kWebUI, "getdriveinfo", kServed, nullptr},
    {kWebUI, "getfileslist", kServed, nullptr},
    {kWebUI, "setscheduler", kServed, nullptr},
    {kWebUI, "shutdown", kNever, kStops},
    {kWebUI, "shutdowncancelled", kServed, nullptr},
    {kWebUI, "getsyncjobs", kWithoutSecrets, nullptr},
    {kWebUI, "getwarnings", kServed, nullptr},
    {kWebUI, "getwarninginfo", kServed, nullptr},
    {kWebUI, "ignorewarning", kServed, nullptr},
    {kWebUI, "openjoblocation", kServed, nullptr},
    {kWebUI, "rechecklockedfiles", kServed, nullptr},
    {kWebUI, "getcoreerrors", kServed, nullptr},
    {kWebUI, "getperformancewarnings", kServed, nullptr},
    {kWebUI, "getinvalidatedfileswarningtree", kServed, nullptr},
    {kWebUI, "fixinvalidatedfiles", kServed, nullptr},
    {kWebUI, "ignoreinvalidatedfiles", kServed, nullptr},
    {kWebUI, "getactivefiles", kServed, nullptr},
    {kWebUI, "getmanagedclientstate", kServed, nullptr},
    {kWebUI, "setsettings", kServed, nullptr},
    {kWebUI, "setserveraddr", kNever, kConsole},
    {kWebUI, "getfoldersstoragepath", kServed, nullptr},
    {kWebUI, "setfoldersstoragepath", kPathsInside, "path"},
    {kWebUI, "getscheduler", kServed, nullptr},
    {kWebUI, "getpendingjobs", kServed, nullptr},
    {kWebUI, "setpendingjobpath", kPathsInside, "path"},
    {kWebUI, "disconnecttransfer", kServed, nullptr},
    {kWebUI, "changepathofsyncfolder", kPathsInside, "path"},
};

// One throttle for each kind of refusal, so that a run of one kind does not hold back the lines of
// another. A count other than 0 means a line is due and tells how many refusals it stands for.
LogThrottle foreignUserLines;
LogThrottle closedSocketLines;
LogThrottle holderLines;
LogThrottle settingLines;

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of text, so a text shorter than the prefix compares unequal and needs
  // no length check.
  return text.substr(0, prefix.size()) == prefix;
}

// Cuts the first segment off text and leaves what follows the slash: "runs/7" gives "runs" and
// leaves "7", and a further call gives "7" and leaves nothing. A leading slash gives an empty
// first segment.
std::string_view NextSegment(std::string_view* text) {
  const size_t slash = text->find('/');
  const std::string_view segment = text->substr(0, slash);
  *text = slash == std::string_view::npos ? std::string_view() : text->substr(slash + 1);
  return segment;
}

// A REST row's route against a request's "<METHOD> <path>": the method
// whole, then the path segment by segment, "{...}" taking any one.
bool RouteMatches(std::string_view route, std::string_view name) {
  const size_t routeBlank = route.find(' ');
  const size_t nameBlank = name.find(' ');
  // A name without a blank has no method to compare and matches no route.
  if (routeBlank == std::string_view::npos || nameBlank == std::string_view::npos ||
      route.substr(0, routeBlank) != name.substr(0, nameBlank)) {
    return false;
  }
  route.remove_prefix(routeBlank + 1);
  name.remove_prefix(nameBlank + 1);
  // Runs until both sides are used up, so a longer path does not match on its beginning alone. For
  // the route "GET /api/v3/runs" and the path "/api/v3/runs/7", the last round compares an empty
  // want with "7" and fails.
  while (!route.empty() || !name.empty()) {
    const std::string_view want = NextSegment(&route);
    const std::string_view have = NextSegment(&name);
    // A placeholder needs at least one character between its braces and takes any segment but an
    // empty one. "/api/v3/runs/{run_id}" therefore matches "/api/v3/runs/7" but not
    // "/api/v3/runs", where nothing is left to stand for the id.
    const bool placeholder = want.size() > 2 && want.front() == '{' && want.back() == '}';
    if (placeholder ? have.empty() : want != have) return false;
  }
  return true;
}

// The answer is 403 on both paths; the throttles decide only whether a line is written, never the
// status.
int32_t RefuseForeignUser(const IncomingConnection& connection) {
  if (connection.WasClosedAtAccept()) {
    if (const uint64_t count = closedSocketLines.Count(); count != 0) {
      LogMessage(LogCategory::kLocalApi,
                 "HTTPSERV: request from %a refused: the caller's socket was no longer open "
                 "when it was accepted, so it is nobody's (%u times)",
                 &connection.GetRemoteAddress(), static_cast<uint32_t>(count));
    }
    return 403;
  }
  if (const uint64_t count = foreignUserLines.Count(); count != 0) {
    LogMessage(LogCategory::kLocalApi,
               "HTTPSERV: request from %a refused: the caller is not the agent's user (%u times)",
               &connection.GetRemoteAddress(), static_cast<uint32_t>(count));
  }
  return 403;
}

// Judged before the holder's table: who the caller is.
Verdict JudgeIdentity(const Request& request, IncomingConnection& connection) {
  // Without a password set, either the agent's user's own socket or a valid token makes the caller
  // the owner. Once a password is set, only the token does so by itself: a caller on the own
  // socket must log in too.
  const bool ownSocket = connection.IsFromOwnUser();
  const std::string token = request.GetParam("token");
  const bool byToken = !token.empty() && RestApiV3::IsValidToken(token);
  if (!IsWebUIPasswordSet()) {
    if (ownSocket || byToken) return {0, Caller::kOwner};
    // Other machines have never been served without a password.
    if (!connection.GetRemoteAddress().IsLoopback()) return {401, Caller::kUnjudged};
    // A local caller who is not the agent's user gets 403 rather than 401, since no password
    // exists that a login could offer.
    return {RefuseForeignUser(connection), Caller::kUnjudged};
  }
  if (byToken) return {0, Caller::kOwner};
  const std::string& user = request.GetUserName();
  // A request without a user name is no guess: it gets 401 and is not counted as a failed login.
  if (user.empty()) return {401, Caller::kUnjudged};
  const uint64_t now = GetMonotonicMilliseconds64();
  // The agent's own user is never slowed by what others guessed, and each
  // other party only by its own guesses.
  const std::string party = ownSocket ? std::string() : connection.LoginParty();
  // Asked before the password is looked at, so a party that has to wait gets 429 even with the
  // right password, and learns nothing about its guess.
  if (!ownSocket && FailedLogins::IsWaiting(party, now)) return {429, Caller::kUnjudged};
  const std::string& password = request.GetPassword();
  // An empty password beside a user name counts as a failed login like a wrong one, without a call
  // to the credentials check.
  if (password.empty() || !CheckWebUICredentials(user, password)) {
    if (!ownSocket) FailedLogins::Fail(party, connection.GetRemoteAddress(), now);
    return {401, Caller::kUnjudged};
  }
  if (!ownSocket) FailedLogins::Succeed(party);
  // The same password gives two ranks: over the own user's socket its sender is the owner and
  // skips the holder's table, from elsewhere a password holder bound by it.
  return {0, ownSocket ? Caller::kOwner : Caller::kPasswordHolder};
}

// Refuses a method that has no row or a kNever row. Each other right passes here, and its limits
// on parameters are left to HolderMayAsk.
int32_t JudgeHolder(const Request& request, const IncomingConnection& connection) {
  std::string name;
  const Face face = FaceOf(request, &name);
  // Pages have no rows, so they must be let through before the lookup, which would refuse them.
  if (face == kPage) return 0;
  const HolderRow* row = FindHolderRow(face, name);
  if (row != nullptr && row->right != kNever) return 0;
  if (const uint64_t count = holderLines.Count(); count != 0) {
    LogMessage(LogCategory::kLocalApi,
               "HTTPSERV: %.64S refused to the web UI password holder at %a: %s (%u times)",
               name.c_str(), &connection.GetRemoteAddress(),
               row != nullptr ? row->detail : "no right is given for it",
               static_cast<uint32_t>(count));
  }
  return 403;
}

}  // namespace

// Sorts a request into a face and fills name with the key its rows use. A GET of "/api/v3/tags"
// becomes kRestV3 with "GET /api/v3/tags"; a path under "/api" outside v3 becomes kApiV1, named by
// its "method" parameter. For a page the name stays empty.
Face FaceOf(const Request& request, std::string* name) {
  const std::string_view path = request.GetPath();
  name->clear();
  if (StartsWith(path, "/api/v3/") || path == "/api/v3") {
    *name = HttpRequestTypeName(request.GetMethod()) + " " + std::string(path);
    return kRestV3;
  }
  // Must come after the v3 test, because this shorter prefix matches v3 paths as well and would
  // look for their rows under the wrong face.
  if (StartsWith(path, "/api")) {
    *name = request.GetParam("method");
    return kApiV1;
  }
  // An action call is "/gui/?action=..."; every other path is a file.
  if (path == "/gui/" && request.GetParams().Find("action") != nullptr) {
    *name = request.GetParam("action");
    return kWebUI;
  }
  return kPage;
}

std::span<const HolderRow> HolderRows() {
  return kHolderRows;
}

// The first matching row wins. The caller must treat null as a refusal, as JudgeHolder does.
const HolderRow* FindHolderRow(Face face, std::string_view name) {
  for (const HolderRow& row : kHolderRows) {
    // Names repeat across faces, "shutdown" for one, so a row counts only for the face it was
    // written for.
    if (row.face != face) continue;
    // REST rows are patterns and go through RouteMatches; the names of the other faces must be
    // equal to the letter, case included.
    if (face == kRestV3 ? RouteMatches(row.name, name) : name == row.name) return &row;
  }
  return nullptr;
}

Verdict Judge(Request& request, IncomingConnection& connection) {
  // Judging twice would count one wrong password as two failed logins and log a refusal again, so
  // the first verdict stands.
  if (request.IsJudged()) return request.GetVerdict();
  Verdict verdict = JudgeIdentity(request, connection);
  // Only a password holder who passed the identity check is held against the table. A refusal
  // there changes the status alone; the caller stays kPasswordHolder in the verdict.
  if (verdict.status == 0 && verdict.caller == Caller::kPasswordHolder) {
    verdict.status = JudgeHolder(request, connection);
  }
  request.SetVerdict(verdict);
  return verdict;
}

// True only for a known setting whose flags include TS_FLAG_HOLDER. A name the settings table does
// not know gives false, so false alone does not tell a forbidden setting from an ordinary
// parameter.
bool HolderMaySet(std::string_view name) {
  const TransferSettings& table = TransferSettings::Global();
  const int64_t index = table.FindIndex(std::string(name));
  const TransferSettings::BaseVal* row =
      index < 0 ? nullptr : table.Find(static_cast<uint64_t>(index));
  return row != nullptr && (row->GetFlags() & TS_FLAG_HOLDER) != 0;
}

namespace {

// How deep a holder's parameters are looked into; deeper is refused.
constexpr int kMaxSettingDepth = 16;

// Whether name is one of the names of a list separated by ",".
bool IsListed(std::string_view names, std::string_view name) {
  // Compares whole items: in "dir,path" the name "path" is found in the second round, while "pa"
  // is not found. An empty list holds no name.
  while (!names.empty()) {
    const size_t comma = names.find(',');
    if (names.substr(0, comma) == name) return true;
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
  }
  return false;
}

// The first name, at any depth of value's objects (a body's nested
// "preferences" as much as a query's own parameters), that names a typed
// setting a holder may not set, or one of refused; "" when there is none.
// overDepth is set for a value nested deeper than is looked into.
std::string ForbiddenSettingIn(const BencEntity& value, std::string_view refused, int depth,
                               bool* overDepth) {
  // The parameters themselves are depth 0 and each list or object adds one, so values down to
  // depth 16 are looked into and one at 17 sets overDepth. The test comes before the type is
  // known, so a plain string at depth 17 is refused as well.
  if (depth > kMaxSettingDepth) {
    *overDepth = true;
    return std::string();
  }
  if (value.IsList()) {
    for (const BencEntity& item : value.GetVectorUnchecked()) {
      std::string found = ForbiddenSettingIn(item, refused, depth + 1, overDepth);
      // An empty result with overDepth set must stop the search too, which is why callers have to
      // look at both.
      if (!found.empty() || *overDepth) return found;
    }
    return std::string();
  }
  // Only objects carry names; a string or number has nothing to forbid.
  if (!value.IsDict()) return std::string();
  const TransferSettings& table = TransferSettings::Global();
  for (const auto& [name, member] : value.GetMapUnchecked()) {
    // FindIndex is asked first because HolderMaySet is also false for names that are no settings,
    // and ordinary parameters would be refused without it. The name decides before its value is
    // looked into, so a forbidden setting is reported whatever value it is given.
    if ((table.FindIndex(name) >= 0 && !HolderMaySet(name)) || IsListed(refused, name)) {
      return name;
    }
    std::string found = ForbiddenSettingIn(member, refused, depth + 1, overDepth);
    if (!found.empty() || *overDepth) return found;
  }
  return std::string();
}

}  // namespace

// Applies two limits in turn: no setting kept from holders, whatever the row's right, and then,
// for kPathsInside rows, paths the manager allows. The row is expected to have passed JudgeHolder,
// since kNever is not tested here.
bool HolderMayAsk(const HolderRow& row, const BencEntity& params) {
  bool overDepth = false;
  // Only kServedWithout rows list refused names in detail. Taking the detail of every row would
  // make "add_folder" refuse the very "dir" it needs.
  const std::string_view refused =
      row.right == kServedWithout && row.detail != nullptr ? row.detail : std::string_view();
  const std::string setting = ForbiddenSettingIn(params, refused, 0, &overDepth);
  // A body nested too deep is refused although no forbidden name was found, because its deeper
  // part was not looked into.
  if (!setting.empty() || overDepth) {
    if (const uint64_t count = settingLines.Count(); count != 0) {
      LogMessage(LogCategory::kLocalApi,
                 "HTTPSERV: %S refused to the web UI password holder: it sets %.64S, which only "
                 "the agent's user may set (%u times)",
                 row.name, overDepth ? "objects nested too deep" : setting.c_str(),
                 static_cast<uint32_t>(count));
    }
    return false;
  }
  if (row.right != kPathsInside) return true;
  const SyncManager* manager = SyncManager::Instance();
  // Without a manager or a default folder location there is nothing to judge a path by, so the
  // request is refused even if it names no path.
  if (manager == nullptr || manager->GetDefaultFolderLocation(false).empty()) return false;
  // A kPathsInside row must have a detail, since a string_view cannot be built from null.
  std::string_view names = row.detail;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    // Copied into a string because Find takes a C string, and a piece of the list does not end in
    // a zero at its comma.
    const std::string key(names.substr(0, comma));
    names = comma == std::string_view::npos ? std::string_view() : names.substr(comma + 1);
    const BencEntity* value = params.Find(key.c_str());
    // A parameter that was not sent is passed over, so a row may list names that are optional.
    if (value == nullptr) continue;
    // A value that is not a string is refused before it is read as a path. One failing path
    // refuses the whole request, whatever the others are.
    if (!value->IsString() || !manager->CheckPathAccess(value->GetString(), kPathAccessUse)) {
      return false;
    }
  }
  return true;
}

}  // namespace HttpServer::CallerGate
