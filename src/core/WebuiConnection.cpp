/*
 * Answers the browser interface's requests: page files, the token page and action calls with JSON
 * answers. HandleRequest checks the switch and the caller's address on the network thread and
 * serves files there; an action other than "sleep" passes the token check and is posted to the
 * message thread, where ProcessMT runs it. JSON answers made there return through
 * RunInNetworkThread, and the shared pointer captured with them keeps the handler alive until they
 * are sent. Both threads work from the query, action and URL taken from the request at
 * construction.
 */
#include "core/WebuiConnection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/PathAccess.h"
#include "core/ProxyRole.h"
#include "core/SettingsRecords.h"
#include "core/SyncConfig.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncThreadMessage.h"
#include "fs/util/OsFile.h"
#include "gui/desktop-ui/desktop/HtmlUIStorage.h"
#include "gui/desktop/WebUICredentials.h"
#include "gui/webui/ApiLogMasking.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "gui/webui/desktop/SyncProcessWebuiActionMessage.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogGlobal.h"
#include "net/http/CallerGate.h"
#include "net/http/IncomingConnection.h"
#include "net/http/Request.h"
#include "net/http/Response.h"
#include "net/util/SockAddr.h"
#include "net/util/WebCache.h"
#include "util/MediaType.h"
#include "util/linux/LinkFreeWalk.h"
#include "util/posix/PosixUtil.h"

namespace {

constexpr const char* kJsonType = "application/json; charset=utf-8";

// A missing value and one that is not text both give an empty string. Where the difference matters
// the caller asks Find itself, as "adddir" does in HandleAction.
std::string QueryText(const BencEntity& query, const char* name) {
  const BencEntity* value = query.Find(name);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

// Reports a failure inside the JSON body; the built-in actions that use it still answer with HTTP
// status 200.
void InsertError(BencodedDict& answer, SYNC_ERROR code) {
  answer.InsertInt64("error", static_cast<int64_t>(code));
  answer.InsertString("message", SyncErrorToMessage(code));
}

// A text shorter than the prefix compares as different instead of throwing, as the start position
// is 0: "/gu" does not start with "/gui/".
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, strlen(prefix), prefix) == 0;
}

// The actions this class answers itself instead of passing them to the script interface: "sleep"
// in PostAction, "downloadlog" and "events" in HandleSpecialAction, the rest in HandleAction. A
// new one must be added here as well as there.
constexpr const char* kServerActions[] = {
    "credentials", "getdir", "getattr",     "adddir", "getfoldersettings",
    "getlog",      "sleep",  "downloadlog", "events",
};

}  // namespace

// Parameters that are not a dictionary are replaced by an empty one, so later lookups need no type
// check. action_ is read from query_, so query_ must stay declared before it in the class: members
// are initialised in declaration order.
WebuiConnection::WebuiConnection(const HttpServer::Request& request,
                                 std::shared_ptr<HttpServer::IncomingConnection> connection)
    : HttpServer::RequestHandler(request, std::move(connection)),
      query_(request.GetParams().IsDict() ? request.GetParams() : BencEntity(BENC_DICT)),
      action_(QueryText(query_, "action")),
      url_(request.GetUrl()),
      password_(request.GetPassword()) {}

WebuiConnection::~WebuiConnection() = default;

std::span<const char* const> WebuiConnection::ServerActions() {
  return kServerActions;
}

// Either of two records of consent is enough: the agreed version in the settings or the answer in
// the configuration.
bool WebuiConnection::IsTermsOfUseAccepted() {
  // Given through the script interface: the version of the terms agreed to.
  if (CoreSettings().agreed_userterms_version.load() > 0) return true;
  SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<SyncConfig> config = manager != nullptr ? manager->GetConfig() : nullptr;
  // With no manager or no configuration yet, the terms count as not accepted.
  return config != nullptr && config->GetConsentAnswer() == "yes";
}

// Runs on the network thread; ProcessMT therefore hands it over instead of calling it directly.
// The connection is marked to close after the answer, and the header tells the client so.
void WebuiConnection::Refuse(int32_t status) {
  GetConnection()->CloseAfterAnswer();
  HttpServer::Response refused(status);
  refused.SetConnectionClose();
  SendResponse(std::move(refused));
}

HttpServer::Response WebuiConnection::Unauthorized() {
  HttpServer::Response unauthorized(401, "Unauthorized");
  // The page's users are people in a browser, which asks for the password
  // only when challenged (the API's programs send it unasked and get no
  // challenge). Without a password there is nothing to ask.
  if (IsWebUIPasswordSet()) {
    unauthorized.headers.Set("WWW-Authenticate", "Basic realm=\"" + std::string(GetProductTitle()) +
                                                     "\", charset=\"UTF-8\"");
  }
  return unauthorized;
}

void WebuiConnection::HandleRequest(HttpServer::Request& request) {
  // While the interface is switched off, any path is answered as an invalid request, including the
  // redirect from "/".
  if (WebUISettings().webui_enable.load() == 0) {
    HttpServer::RejectInvalidRequest(*GetConnection(), request);
    return;
  }
  const std::string path(request.GetPath());
  if (StartsWith(path, "/gui/")) {
    // The address is checked before anything under "/gui/" is handled, so one test covers files,
    // the token page and actions.
    if (!GetConnection()->GetRemoteAddress().MatchesSubnetList(
            WebUISettings().webui_restrict.Get())) {
      Refuse(403);
      return;
    }
    // The query stays with the path: an action call is "/gui/?action=...".
    HandleGuiPath(url_.substr(5), request);
    return;
  }
  if (path == "/gui" || path == "/") {
    // Relative, so that the browser keeps the scheme and host it used.
    HttpServer::Response redirect(301);
    redirect.RemoveCacheControl();
    redirect.headers.Set("Location", "/gui/");
    SendResponse(std::move(redirect));
    return;
  }
  Refuse(404);
}

// The path arrives without "/gui/" but with its query: "/gui/?action=getdir" comes as
// "?action=getdir" and is an action, "/gui/a.js?v=2" comes as "a.js?v=2" and is a file. The empty
// case is tested first, so path[0] exists below.
void WebuiConnection::HandleGuiPath(const std::string& path, HttpServer::Request& request) {
  if (path.empty() || path == "index.html") {
    ServeFile("index.html");
  } else if (path[0] == '?') {
    PostAction(request);
  } else {
    ServeFile(path);
  }
}

void WebuiConnection::ServeFile(const std::string& path) {
  // The token page is built for the session, not read from storage. It is matched by prefix
  // because a query may follow the name. With token checking off, the name is looked up like any
  // other file.
  if (WebUISettings().webui_token_auth.load() != 0 && StartsWith(path, "token.html")) {
    SendTokenPage();
    return;
  }
  // Cuts off the query; without a '?' find gives npos and the whole path stays.
  const std::string name = path.substr(0, path.find('?'));
  const char* type = GetMimeTypeByExtension(name.c_str());
  ByteVector bytes;
  // A file that does not exist answers 404 and one that could not be read answers 500, so the two
  // can be told apart from outside.
  switch (HtmlUIStorage::GetInstance().ReadFile(name, bytes)) {
    case UI_FILE_FOUND: {
      HttpServer::Response response(std::move(bytes), type != nullptr ? type : "");
      SendResponse(std::move(response));
      return;
    }
    case UI_FILE_NOT_FOUND:
      SendResponse(HttpServer::Response(404));
      return;
    case UI_FILE_FAILED:
      SendResponse(HttpServer::Response(500, "Internal error"));
      return;
  }
}

void WebuiConnection::SendTokenPage() {
  // The token belongs to a session: PostAction later checks the "token" parameter against the
  // session of its own request.
  std::shared_ptr<WebCache::WebUISession> session = GetSession(true);
  if (session == nullptr) {
    SendResponse(HttpServer::Response(500, "Internal error"));
    return;
  }
  // The two texts are what stands before and after the token, which sits in a hidden element for
  // the page's script to read.
  ByteVector page =
      session->MakeTokenPage("<html><div id='token' style='display:none;'>", "</div></html>");
  SendResponse(HttpServer::Response(std::move(page), "text/html"));
}

void WebuiConnection::PostAction(HttpServer::Request& request) {
  std::shared_ptr<WebCache::WebUISession> session = GetSession(true);
  if (session == nullptr) ASSERT_FAILED();
  const std::string token = QueryText(query_, "token");
  // With token checking on, a call needs a session and a token that session accepts; an empty
  // token is refused without asking the session.
  const bool accepted = WebUISettings().webui_token_auth.load() == 0 ||
                        (!token.empty() && session != nullptr && session->ValidateToken(token));
  if (!accepted) {
    HttpServer::RejectInvalidRequest(*GetConnection(), request);
    return;
  }
  // Answered here on the network thread: the wait is only a delayed answer, so it does not occupy
  // the message thread.
  if (action_ == "sleep") {
    AnswerSleep();
    return;
  }
  SyncManager* manager = SyncManager::Instance();
  // Held weakly, so a queued action does not keep the script interface alive. Without a manager
  // the pointer is empty, which ProcessMT answers with 503 for actions that need the interface.
  std::weak_ptr<BaseJSApi> api = manager != nullptr ? manager->GetJSApi() : nullptr;
  // The message takes a shared pointer, so this handler outlives its time in the queue.
  auto self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
  // A message the queue refuses is deleted at once, and answers 503.
  PostToMessageThread(std::make_unique<SyncProcessWebuiActionMessage>(self, std::move(api)));
}

const HttpServer::HolderRow* WebuiConnection::HolderRow() const {
  // For callers other than password holders there is no row, so neither the refusal in ProcessMT
  // nor the masking in SendJsonText applies to them.
  if (GetCaller() != HttpServer::Caller::kPasswordHolder) return nullptr;
  return HttpServer::CallerGate::FindHolderRow(HttpServer::Face::kWebUI, action_);
}

void WebuiConnection::ProcessMT(const std::weak_ptr<BaseJSApi>& weakApi) {
  // Comes before any action runs, so the log download and the event wait are covered by it too.
  if (const HttpServer::HolderRow* row = HolderRow();
      row != nullptr && !HttpServer::CallerGate::HolderMayAsk(*row, query_)) {
    auto self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
    GetConnection()->RunInNetworkThread([self] { self->Refuse(403); });
    return;
  }
  // Branched off before the script interface is locked, because neither action uses it; they work
  // even when the interface is gone.
  if (action_ == "downloadlog" || action_ == "events") {
    HandleSpecialAction();
    return;
  }
  // The locked pointer keeps the interface alive until the action has finished. An empty one means
  // it has already gone, which answers 503.
  std::shared_ptr<BaseJSApi> api = weakApi.lock();
  if (api == nullptr) {
    auto self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
    GetConnection()->RunInNetworkThread([self] { self->Refuse(503); });
    return;
  }
  // Shared so that the lambda below can carry the dictionary to the network thread without copying
  // it.
  auto answer = std::make_shared<BencEntity>(BENC_DICT);
  std::string json;
  int32_t status = 200;
  // The answer comes back either as finished text in json or as entries in the dictionary. Text,
  // when there is any, wins; false means that the request itself was not valid.
  if (!HandleAction(*api, *answer, json, status)) {
    RejectInvalidRequestMT();
    return;
  }
  auto self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
  if (!json.empty()) {
    // Marked mutable because the captured text is moved out again, which a constant capture would
    // not allow.
    GetConnection()->RunInNetworkThread([self, json = std::move(json), status]() mutable {
      self->SendJsonText(std::move(json), status);
    });
    return;
  }
  GetConnection()->RunInNetworkThread(
      [self, answer, status] { self->SendJsonResult(*answer, status); });
}

void WebuiConnection::SendJsonResult(const BencEntity& answer, int32_t status) {
  SendJsonText(answer.ToJson(), status);
}

void WebuiConnection::SendJsonText(std::string reply, int32_t status, uint64_t delayMs) {
  // Dictionary answers, ready-made text and the sleep answer all end here, so this one place
  // applies the masking. It comes before the trace, so the log gets the masked text as well.
  if (const HttpServer::HolderRow* row = HolderRow();
      row != nullptr && row->right == HttpServer::HolderRight::kWithoutSecrets) {
    MaskSensitiveJson(reply);
  }
  // Only a trace that is written is worth its copies.
  if (IsLogEnabled(LogCategory::kNetwork)) TraceApiCall(action_, query_.ToJson(), reply);
  HttpServer::Response response(reply, kJsonType);
  response.SetStatus(status);
  // The delay is set by AnswerSleep alone; the other callers leave it at its default.
  SendResponseAfter(std::move(response), delayMs);
}

void WebuiConnection::AnswerSleep() {
  BencEntity answer(BENC_DICT);
  uint64_t milliseconds = 0;
  // Only a status of 200 is held back for the requested time; an error in the parameters is
  // answered without waiting. The status goes into the body as well as the HTTP answer.
  const uint32_t status = BaseJSApi::ReadSleepTime(query_, answer, milliseconds);
  answer.InsertInt64("status", status);
  SendJsonText(answer.ToJson(), static_cast<int32_t>(status), status == 200 ? milliseconds : 0);
}

bool WebuiConnection::HandleAction(BaseJSApi& api, BencodedDict& answer, std::string& json,
                                   int32_t& status) {
  // False makes ProcessMT reject the request as invalid. That happens for a call without an action
  // and for "adddir" without "dir"; other failures are reported in the answer.
  if (query_.Find("action") == nullptr) return false;
  // Until the terms are accepted the built-in names are not handled here but fall through to the
  // script interface, like any action this block does not know.
  if (IsTermsOfUseAccepted()) {
    if (action_ == "credentials") {
      BencEntity* value = answer.InsertDict("value");
      value->InsertString("username", WebUISettings().webui_username.Get());
      // The page learns only whether a password is set; the password itself stays out of the
      // answer.
      value->InsertBool("haspassword", IsWebUIPasswordSet());
      return true;
    }
    if (action_ == "getdir") {
      ActionGetDir(answer);
      return true;
    }
    if (action_ == "getattr") {
      ActionGetAttr(answer);
      return true;
    }
    if (action_ == "adddir") {
      // A missing "dir" makes the request invalid, while an empty one goes on to the path check in
      // ActionAddDir.
      if (query_.Find("dir") == nullptr) return false;
      ActionAddDir(answer);
      return true;
    }
    if (action_ == "getfoldersettings") {
      SyncManager* manager = SyncManager::Instance();
      answer.InsertDict("folders")->InsertString(
          "default", manager != nullptr ? manager->GetDefaultFolderLocation(false) : "");
      return true;
    }
    if (action_ == "getlog") {
      BencEntity* lines = answer.InsertList("lines");
      const ByteVector text = LogLinesAsText();
      size_t start = 0;
      // Splits the text at line feeds without keeping them. "a\n\nb" gives "a", "" and "b"; a line
      // feed at the very end adds no empty line, since start then equals the size. A last line
      // without one ends at the end of the text.
      while (start < text.size()) {
        const auto end = std::find(text.begin() + static_cast<ptrdiff_t>(start), text.end(), '\n');
        const size_t stop = static_cast<size_t>(end - text.begin());
        lines->AsList().AppendString(reinterpret_cast<const char*>(text.data()) + start,
                                     stop - start);
        start = stop + 1;
      }
      return true;
    }
  }
  // The interface is first asked for finished JSON text. Only when it declines is the action run
  // through CallAction, which fills the dictionary instead.
  if (uint32_t written = 0;
      api.CallActionAsJson(action_, query_, json, written, kSyncApiSourceWebui)) {
    status = static_cast<int32_t>(written);
    return true;
  }
  status = static_cast<int32_t>(api.CallAction(action_, query_, answer, kSyncApiSourceWebui));
  return true;
}

void WebuiConnection::ActionGetDir(BencodedDict& answer) const {
  SyncManager* manager = SyncManager::Instance();
  std::string folder = QueryText(query_, "dir");
  std::string checked;
  // Two forms of the path are kept from here on: folder as the caller wrote it, used for the names
  // in the answer, and checked, used to read the directory.
  if (manager == nullptr || !manager->CheckPathAccess(folder, kPathAccessBrowse, &checked)) {
    InsertError(answer, SE_FS_RESTRICTED_AREA);
    return;
  }
  // Browsing and use are separate rights: with browsing alone the answer names subfolders but no
  // files.
  const bool filesAllowed = manager->CheckPathAccess(folder, kPathAccessUse);
  folder += "/";
  // Listed as checked: the canonical path walked with no link followed, so
  // that a link swapped in since the check lists nothing behind it.
  std::vector<std::string> names;
  if (ListLinkFreeDirectory(checked, &names) != 0) {
    InsertError(answer, SE_FS_NO_FOLDER);
    return;
  }
  BencEntity* folders = answer.InsertList("folders");
  // The mere presence of "files" asks for files, whatever its value. If they are asked for but not
  // allowed, the list is there and stays empty.
  const bool listFiles = query_.Find("files") != nullptr;
  BencEntity* files = listFiles ? answer.InsertList("files") : nullptr;
  // Sorted without regard to letter case, so "b" comes before "C". Names that differ only in case
  // have no fixed order between them.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  for (const std::string& name : names) {
    const std::string full = folder + name;
    // The resolved path is tested, so a link to a folder counts as a folder. Each subfolder must
    // pass the browse check itself; one that fails is left out altogether and does not turn up
    // among the files.
    if (OsFile::IsDirectory(RealPath(full.c_str(), false).c_str())) {
      if (manager->CheckPathAccess(full, kPathAccessBrowse)) {
        folders->AsList().AppendString(full.c_str(), full.size());
      }
    } else if (files != nullptr && filesAllowed) {
      files->AsList().AppendString(full.c_str(), full.size());
    }
  }
}

void WebuiConnection::ActionGetAttr(BencodedDict& answer) const {
  SyncManager* manager = SyncManager::Instance();
  const std::string path = QueryText(query_, "path");
  // The same root check as the folder listing: attributes tell what exists.
  if (manager == nullptr || !manager->CheckPathAccess(path, kPathAccessBrowse)) {
    InsertError(answer, SE_FS_RESTRICTED_AREA);
    return;
  }
  // The entry the check passed, reached with no link followed: a link
  // swapped in since answers as a name that is not there.
  struct stat status;
  // An empty path is not opened at all and ends in the error below, like an entry that cannot be
  // reached.
  const int entry = path.empty() ? -1 : OpenLinkFreeEntry(path);
  if (entry < 0 || fstat(entry, &status) != 0) {
    CloseLinkFreeDirectory(entry);
    InsertError(answer, SE_FS_NO_PERMISSIONS);
    return;
  }
  // An empty name with AT_EMPTY_PATH asks about the open descriptor itself, so the rights belong
  // to the entry that was opened and the path is not looked up again.
  answer.InsertBool("read", faccessat(entry, "", R_OK, AT_EMPTY_PATH) == 0);
  answer.InsertBool("write", faccessat(entry, "", W_OK, AT_EMPTY_PATH) == 0);
  answer.InsertBool("exec", faccessat(entry, "", X_OK, AT_EMPTY_PATH) == 0);
  CloseLinkFreeDirectory(entry);
  answer.InsertBool("dir", S_ISDIR(status.st_mode));
  answer.InsertInt64("available_space", OsFile::GetAvailableSpace(path));
}

void WebuiConnection::ActionAddDir(BencodedDict& answer) const {
  SyncManager* manager = SyncManager::Instance();
  std::string resolved;
  if (manager == nullptr ||
      !manager->CheckPathAccess(QueryText(query_, "dir"), kPathAccessCreate, &resolved)) {
    InsertError(answer, SE_FS_RESTRICTED_AREA);
    return;
  }
  if (resolved.empty() || resolved.back() != '/') resolved += '/';
  // Inserted before the tests below, so the caller gets the resolved path together with an error
  // too.
  answer.InsertString("path", resolved);
  std::string trimmed = resolved;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // For "/data/new/" the trimmed path is "/data/new", the last slash is at 5, the parent is
  // "/data" and the new name is "new". For "/new" the slash is at 0 and the parent becomes "/".
  const size_t slash = trimmed.rfind('/');
  // Only the root, or an empty result that became "/" above, is this short; there is no name left
  // to create.
  if (trimmed.size() <= 1 || slash == std::string::npos) {
    InsertError(answer, SE_FS_NO_PERMISSIONS);
    return;
  }
  // Gives the usual answer early. A folder that appears after this test makes the creation fail
  // with EEXIST, which leads to the same error.
  if (OsFile::IsDirectory(trimmed.c_str())) {
    InsertError(answer, SE_FS_FOLDER_EXISTS);
    return;
  }
  // Made as checked: the checked path is canonical, so every component is
  // opened on its parent with no link followed, and a link swapped in since
  // the check fails the walk instead of leading it outside.
  const std::string parent = slash == 0 ? "/" : trimmed.substr(0, slash);
  const int parentHandle = OpenLinkFreeDirectory(parent, true, 0777);
  int error = 0;
  if (parentHandle < 0 || MakeDirectoryAt(parentHandle, trimmed.substr(slash + 1), 0777) != 0) {
    // Read at once, before closing the parent can change errno. It covers both a parent that could
    // not be opened and a folder that could not be made.
    error = errno;
  }
  CloseLinkFreeDirectory(parentHandle);
  if (error == 0) return;
  // What a walk that follows no links reports for a link or a non-folder on the way. The path is
  // then no longer the one that passed the check, so the answer is the same as for a failed check.
  if (error == ELOOP || error == ENOTDIR || error == EXDEV) {
    InsertError(answer, SE_FS_RESTRICTED_AREA);
  } else if (error == ENOENT) {
    InsertError(answer, SE_FS_NO_FOLDER);
  } else if (error == EEXIST) {
    InsertError(answer, SE_FS_FOLDER_EXISTS);
  } else {
    InsertError(answer, SE_FS_NO_PERMISSIONS);
  }
}

void WebuiConnection::HandleSpecialAction() {
  if (IsTermsOfUseAccepted() && action_ == "downloadlog") {
    HttpServer::Response response(LogLinesAsText(), "text/plain; charset=UTF-8");
    response.SetLogAttachment();
    SendResponseMT(std::move(response));
    return;
  }
  // No answer is sent here: the request stays open on the network thread until the session has
  // events for it.
  if (IsTermsOfUseAccepted() && action_ == "events") {
    RegisterAsPendingMT();
    return;
  }
  // ProcessMT sends only those two actions here, so this point is reached when the terms have not
  // been accepted.
  RejectInvalidRequestMT();
}

void WebuiConnection::RegisterAsPendingMT() {
  auto self = std::static_pointer_cast<WebuiConnection>(shared_from_this());
  // The captured pointer holds the handler until the network thread has taken it over for waiting.
  GetConnection()->RunInNetworkThread([self] { self->WaitForSessionEvents(); });
}

// The message thread's counterpart of the rejection in PostAction. It has no Request at hand, so
// the answer and the log line are made from the stored query and URL.
void WebuiConnection::RejectInvalidRequestMT() {
  SendResponseMT(HttpServer::InvalidRequestResponse(QueryText(query_, "callback")));
  HttpServer::LogInvalidRequest(*GetConnection(), url_);
}
