/*
 * Admits HTTP requests to the local API and carries each to the core thread for its answer.
 * HandleRequest copies what processing needs into members, runs the checks and then either rejects
 * the request or calls StartProcessAction, which posts a function that registers a ProcessTask.
 * Poll of that task drives the Process coroutine, which goes to DispatchRest for REST paths and to
 * SyncApi::Dispatch for the rest. The copied members are written before the post and only read
 * after it, so they need no lock. Connection and task own each other while the request runs, until
 * Poll breaks the cycle.
 */
#include "api/desktop/SyncApiConnection.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "api/desktop/RestApiV3.h"
#include "api/desktop/RestDispatch.h"
#include "api/desktop/SyncApi.h"
#include "core/ChangeSave.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "gui/webui/ApiLogMasking.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/http/IncomingConnection.h"
#include "net/http/Request.h"
#include "net/http/Response.h"
#include "net/http/Server.h"
#include "net/util/SockAddr.h"
#include "net/util/WebCache.h"
#include "net/util/WebUIGuid.h"

namespace {

// A change that the storage folder has no room (or no right) to keep.
constexpr int32_t kInsufficientStorage = 507;

// Raised on the core thread and read and reset through TakeCallCounters, hence atomic.
std::atomic<uint64_t> apiV1CallCount{0};
std::atomic<uint64_t> restCallCount{0};

// A text shorter than the prefix compares unequal and is not an error: "/ap" does not start with
// "/api".
bool StartsWith(const std::string& text, const char* prefix) {
  return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

// Sent when the request can no longer reach the core thread: the queue
// refused it, or dropped it unrun while the thread stopped.
class PostedRequest {
 public:
  // Takes over the caller's reference. From here the guard owes the client an answer until Take is
  // called.
  explicit PostedRequest(std::shared_ptr<SyncApiConnection> connection)
      : connection_(std::move(connection)) {}
  ~PostedRequest() {
    if (connection_ != nullptr) {
      connection_->SendResponseMT(HttpServer::Response(503, "Service Unavailable"));
    }
  }
  PostedRequest(const PostedRequest&) = delete;
  PostedRequest& operator=(const PostedRequest&) = delete;
  // Leaves the guard empty, so its destructor sends nothing. Whoever takes the connection has to
  // answer the request.
  std::shared_ptr<SyncApiConnection> Take() { return std::move(connection_); }

 private:
  std::shared_ptr<SyncApiConnection> connection_;
};

// An absent value and one that is not a text both read as empty, so the token check treats them as
// no token at all.
std::string SingleStringParam(const BencEntity& params, const char* key) {
  const BencEntity* value = params.Find(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

}  // namespace

SyncApiConnection::ProcessTask::ProcessTask(std::shared_ptr<SyncApiConnection> connection)
    : connection_(std::move(connection)) {}

SyncApiConnection::ProcessTask::~ProcessTask() = default;

// The first pass starts the coroutine, which runs at once up to its first suspension
// (std::suspend_never), so a request that never waits is finished within a single pass. Later
// passes resume the innermost suspended coroutine. True keeps the task polled.
bool SyncApiConnection::ProcessTask::Poll() {
  if (!started_) {
    started_ = true;
    coroutine_ = connection_->Process(scheduler_);
  } else if (!coroutine_.IsDone()) {
    coroutine_.ResumeInnermost();
  }
  if (!coroutine_.IsDone()) return true;
  // Releasing the task here ends it inside its own hook: nothing of it or
  // of the connection is touched afterwards.
  SyncMessageThread::Instance().RemovePollTask(this);
  // Both references move into locals before either is dropped. Clearing them in place could
  // destroy this object while its members are still being read; as locals they die only on return.
  std::shared_ptr<ProcessTask> self = std::move(connection_->processTask_);
  std::shared_ptr<SyncApiConnection> connection = std::move(connection_);
  return false;
}

SyncApiConnection::SyncApiConnection(const HttpServer::Request& request,
                                     std::shared_ptr<HttpServer::IncomingConnection> connection)
    : HttpServer::RequestHandler(request, std::move(connection)) {}

SyncApiConnection::~SyncApiConnection() = default;

// Each counter is read and reset in one atomic step, so a call counted meanwhile is not lost but
// shows up in the next reading.
std::pair<uint64_t, uint64_t> SyncApiConnection::TakeCallCounters() {
  const uint64_t apiV1 = apiV1CallCount.exchange(0);
  const uint64_t rest = restCallCount.exchange(0);
  return {apiV1, rest};
}

bool SyncApiConnection::IsCrossSiteRequest(const std::string& secFetchSite,
                                           const std::string& origin,
                                           const std::string& localAddress, uint16_t localPort) {
  if (!secFetchSite.empty() && secFetchSite != "same-origin" && secFetchSite != "none") {
    return true;
  }
  // Reached when Sec-Fetch-Site is absent, "same-origin" or "none"; a request without an Origin
  // then passes.
  if (origin.empty()) return false;
  const std::string port = ":" + std::to_string(localPort);
  for (const char* scheme : {"http://", "https://"}) {
    for (const std::string& host : {localAddress, std::string("localhost")}) {
      if (origin == scheme + host + port) return false;
    }
  }
  return true;
}

void SyncApiConnection::Reject(HttpServer::Request& request) {
  HttpServer::RejectInvalidRequest(*GetConnection(), request);
}

void SyncApiConnection::HandleRequest(HttpServer::Request& request) {
  url_ = request.GetUrl();
  method_ = static_cast<int32_t>(request.GetMethod());
  params_ = request.GetParams();
  // Processing looks up keys directly, so parameters of another kind are replaced by an empty
  // dictionary here. The parsed body gets the same treatment below.
  if (!params_.IsDict()) params_ = BencEntity(BENC_DICT);
  contentTypeHeader_ = request.GetHeader("content-type");

  const std::shared_ptr<TransferSettings> settings = HttpServer::AgentSettings();
  const bool apiEnabled = settings->GetBool(TransferSettings::kClientApiEnabled);
  const bool tokenAuth = settings->GetBool(TransferSettings::kClientApiTokenAuth);

  // Runs before the split into REST and APIv1, so both faces are covered, the token route
  // included.
  const SockAddr& local = GetConnection()->GetLocalAddress();
  if (IsCrossSiteRequest(request.GetHeader("Sec-Fetch-Site"), request.GetHeader("Origin"),
                         local.AddressToString(), local.GetPort())) {
    LogMessage(LogCategory::kLocalApi, "REST API: cross-site request refused");
    Reject(request);
    return;
  }

  // A path that begins like REST is decided entirely in this branch. One the REST router does not
  // know is rejected and never falls through to the APIv1 checks.
  if (url_.size() >= 7 && StartsWith(url_, "/api/v3")) {
    if (!apiEnabled || !RestDispatch::IsRestPath(url_.c_str())) {
      Reject(request);
      return;
    }
    // The token itself goes only to whom the gate let through for it.
    if (url_ != "/api/v3/token" && tokenAuth) {
      const std::string token = SingleStringParam(params_, "token");
      if (token.empty() || !RestApiV3::IsValidToken(token)) {
        LogMessage(LogCategory::kLocalApi, "REST API: Can't fulfill request without valid token");
        Reject(request);
        return;
      }
    }
    // The body is parsed here because the request object does not travel to the core thread. A
    // failure is only recorded; DispatchRest answers it with 400. For other methods bodyParsed_
    // keeps its initial true, so they pass that check.
    if (method_ == 2 || method_ == 3 || method_ == 7) {
      bodySize_ = request.GetBody().size();
      bodyParsed_ = request.ParseBody(bodyParams_, &bodyError_);
      if (!bodyParams_.IsDict()) bodyParams_ = BencEntity(BENC_DICT);
    }
    StartProcessAction();
    return;
  }

  if (url_.size() <= 3 || !StartsWith(url_, "/api")) {
    Reject(request);
    return;
  }
  // The address restriction and session token below apply to APIv1 calls only; REST requests have
  // already left through the branch above.
  const std::string restrict = WebUISettings().webui_restrict.Get();
  if (!GetConnection()->GetRemoteAddress().MatchesSubnetList(restrict)) {
    Reject(request);
    return;
  }
  if (WebUISettings().webui_token_auth.load() != 0 && request.IsModifying()) {
    const std::string token = request.GetParam("token");
    WebUIGuid guid;
    const bool haveId = guid.Parse(GetSessionCookie());
    const SockAddr& remote = GetConnection()->GetRemoteAddress();
    // The session is looked up by the id from the cookie, or without one when the cookie does not
    // parse. A missing token, no session or a token the session does not accept each reject the
    // request.
    std::shared_ptr<WebCache::WebUISession> session =
        WebCache::GetSession(haveId ? &guid : nullptr, true, &remote);
    if (token.empty() || session == nullptr || !session->ValidateToken(token)) {
      LogMessage(LogCategory::kLocalApi, "REST API: Can't fulfill request without valid token");
      Reject(request);
      return;
    }
  }
  StartProcessAction();
}

void SyncApiConnection::StartProcessAction() {
  auto self = std::static_pointer_cast<SyncApiConnection>(shared_from_this());
  // The guard is shared because the posted function may be copied: all copies refer to one guard,
  // and it answers 503 only when the last is gone with the connection still inside.
  auto posted = std::make_shared<PostedRequest>(std::move(self));
  const bool queued = PostFunctionToMessageThread([posted] {
    std::shared_ptr<SyncApiConnection> connection = posted->Take();
    if (SyncMessageThread::Instance().IsStopping()) {
      // The poll list takes no task once the stop is set: the task and the
      // connection would hold each other with no pass left to end them.
      connection->SendResponseMT(HttpServer::Response(503, "Service Unavailable"));
      return;
    }
    auto task = std::make_shared<ProcessTask>(connection);
    // The poll list gets a plain pointer, so this reference is what keeps the task alive between
    // passes. It must be set before the task is added.
    connection->processTask_ = task;
    SyncMessageThread::Instance().AddPollTask(task.get());
  });
  if (!queued) {
    // Still on the network thread: answered here, and the guard let go.
    posted->Take();
    SendResponse(HttpServer::Response(503, "Service Unavailable"));
  }
}

// Runs as a member of the connection, which the process task holds until the coroutine is done, so
// members stay valid across suspensions.
QM_COROUTINE CoTask::BaseTask<std::suspend_never> SyncApiConnection::Process(
    CoUtil::Scheduler& scheduler) {
  int32_t status = 200;
  std::string body;
  if (RestDispatch::IsRestPath(url_.c_str())) {
    DispatchRest(true);
    restCallCount.fetch_add(1);
    co_return;
  }
  BencEntity params(params_);
  int32_t error = SyncApi::kInvalidMethod;
  std::string method;
  const HttpServer::HolderRow* holderRow = HolderRow();
  // Judged before dispatch, so a refused method has no effect and is not counted.
  if (holderRow != nullptr && !HttpServer::CallerGate::HolderMayAsk(*holderRow, params)) {
    SendResponseMT(HttpServer::Response(403, "Forbidden"));
    co_return;
  }
  if (params.Find("method") != nullptr) {
    method = params.AsDict().GetString("method");
    co_await SyncApi::Dispatch(method, params, body, error, scheduler);
    apiV1CallCount.fetch_add(1);
  }
  // Masking needs the bare JSON, so it comes before the callback name is wrapped around the body.
  if (holderRow != nullptr && holderRow->right == HttpServer::HolderRight::kWithoutSecrets) {
    MaskSensitiveJson(body);
  }
  // APIv1 failures keep HTTP status 200 and show only in the body. Whatever the method wrote is
  // replaced, and a callback is not applied to an error.
  if (error != SyncApi::kSuccess) {
    BencEntity reply(BENC_DICT);
    reply.InsertInt64("error", error);
    reply.InsertString("message", SyncApi::ErrorText(error, method));
    body = reply.ToJson();
  } else if (const BencEntity* callback = params.Find("callback"); callback != nullptr) {
    const std::string name = callback->IsString() ? callback->GetString() : std::string();
    // Only a plain JavaScript name wraps the reply: anything else would be
    // text of the caller's choosing ahead of ours.
    if (HttpServer::IsSafeCallbackName(name)) body = name + "(" + body + ")";
  }
  HttpServer::Response response(body, "application/json");
  response.SetStatus(status);
  SendResponseMT(std::move(response));
}

const HttpServer::HolderRow* SyncApiConnection::HolderRow() const {
  if (GetCaller() != HttpServer::Caller::kPasswordHolder) return nullptr;
  return HttpServer::CallerGate::FindHolderRow(HttpServer::Face::kApiV1,
                                               SingleStringParam(params_, "method"));
}

bool SyncApiConnection::DispatchRest(bool replyNotFound) {
  std::string contentType = "application/json";
  std::string body;
  BencEntity params(bodyParams_);
  if (!bodyParsed_) {
    // Nothing of a body cut short or followed by more text is applied.
    LogMessage(LogCategory::kLocalApi,
               "REST API: Could not parse from %S Content-Type=%.200S %S: %S (%z bytes)",
               RestDispatch::MethodName(method_), contentTypeHeader_.c_str(),
               QuotedRequestUrl(url_).c_str(), bodyError_.c_str(),
               static_cast<uint64_t>(bodySize_));
    HttpServer::Response response("Invalid JSON body: " + bodyError_, "text/plain");
    response.SetStatus(400);
    // The parser's message may echo client text; nosniff keeps a browser from treating it as
    // anything but plain text.
    response.headers.Set("X-Content-Type-Options", "nosniff");
    SendResponseMT(std::move(response));
    return true;
  }
  // Query values only fill gaps: with a body of {"name":"a"} and a query name=b, the route sees
  // "a".
  for (const auto& [key, value] : params_.GetMapUnchecked()) {
    if (params.Find(key) == nullptr) params.InsertCopy(key, value);
  }
  // A holder's body is judged as its query is: a setting named at any depth
  // of it ("preferences" of a job) only when the holder may set it.
  if (GetCaller() == HttpServer::Caller::kPasswordHolder) {
    // The table is searched by method name and path without the query, so "/api/v3/x?y=1" is
    // looked up as "/api/v3/x" after the method name.
    const std::string route =
        std::string(RestDispatch::MethodName(method_)) + " " + url_.substr(0, url_.find('?'));
    const HttpServer::HolderRow* row =
        HttpServer::CallerGate::FindHolderRow(HttpServer::Face::kRestV3, route);
    if (row == nullptr || !HttpServer::CallerGate::HolderMayAsk(*row, params)) {
      SendResponseMT(HttpServer::Response(403, "Forbidden"));
      return true;
    }
  }
  // Every method but a read may change what lives in sync.dat or
  // settings.dat: refused while they cannot be written, saved before it is
  // answered as done.
  const bool changes = method_ != 0 && method_ != 1;
  // An empty text means saved. A failure here skips the dispatch entirely, so nothing is changed
  // in memory either.
  std::string notSaved = changes ? ChangeSave::SaveKept(ChangeSave::kKeepsBoth) : std::string();
  int32_t status = kInsufficientStorage;
  if (notSaved.empty()) {
    status = RestDispatch::Dispatch(url_, method_, IsAuthorized() ? 1 : 0, params, contentType,
                                    body, this);
    // Only a 2xx result is saved again. If that save fails the client gets 507 although the change
    // is already applied in memory, which is what the added words tell it.
    if (changes && status >= 200 && status < 300) {
      notSaved = ChangeSave::SaveKept(ChangeSave::kKeepsBoth);
      if (!notSaved.empty()) notSaved += "; the change is kept until it can be saved";
    }
  }
  if (!notSaved.empty()) {
    contentType = "text/plain";
    body = std::move(notSaved);
    status = kInsufficientStorage;
  } else if (status == 0) {
    // False means that no response was sent and the caller still has to answer. Process passes
    // true and so gets the 404.
    if (!replyNotFound) return false;
    contentType = "text/plain";
    body = "Not found.";
    status = 404;
  } else if (status == -256) {
    // Nothing is sent from here for this status; the route was handed the connection itself.
    return true;
  }
  HttpServer::Response response(body, contentType.c_str());
  response.SetStatus(status);
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.headers.Set("X-XSS-Protection", "1; mode=block");
  response.headers.Set("X-Frame-Options", "sameorigin");
  SendResponseMT(std::move(response));
  return true;
}
