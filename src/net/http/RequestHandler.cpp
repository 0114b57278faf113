/*
 * Answers one routed request over the connection it came on. The send methods meet in Deliver,
 * which marks the handler answered and then either calls DeliverNow at once or queues the answer
 * in the server, which calls DeliverNow when it is due. DeliverNow adds the cookie of a newly made
 * session and passes the response to the connection. The free functions build or send answers for
 * requests that need no handler.
 */
#include "net/http/RequestHandler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "gui/webui/ApiLogMasking.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/http/IncomingConnection.h"
#include "net/http/Request.h"
#include "net/http/Server.h"
#include "net/http/WebUIOptions.h"
#include "util/BencEntity.h"
#include "util/TimeBase.h"

namespace HttpServer {

namespace {

constexpr size_t kMaxCallbackLength = 64;

}  // namespace

bool IsSafeCallbackName(const std::string& name) {
  if (name.empty() || name.size() > kMaxCallbackLength) return false;
  for (const char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '$';
    if (!allowed) return false;
  }
  return true;
}

RequestHandler::RequestHandler(const Request& request,
                               std::shared_ptr<IncomingConnection> connection)
    : userAgent_(request.GetHeader("User-Agent")),
      sessionCookie_(request.GetCookie("GUID")),
      connection_(std::move(connection)),
      caller_(request.GetVerdict().caller) {}

RequestHandler::~RequestHandler() = default;

void RequestHandler::SendResponse(Response response) {
  if (answered_) return;
  Deliver(response);
}

void RequestHandler::SendResponseAfter(Response response, uint64_t delayMs) {
  if (answered_) return;
  // Stored before Deliver, which reads it to choose between sending and queueing.
  answerDelayMs_ = std::max(answerDelayMs_, delayMs);
  Deliver(response);
}

void RequestHandler::SendResponseMT(Response&& response) {
  std::shared_ptr<RequestHandler> self = weak_from_this().lock();
  if (self == nullptr) {
    ASSERT_FAILED();
    return;
  }
  // Response can be moved but not copied; behind a shared pointer it leaves the lambda copyable.
  // The captured self keeps the handler alive until the lambda has run.
  auto shared = std::make_shared<Response>(std::move(response));
  connection_->RunInNetworkThread([self, shared] {
    // Checked on the network thread and not at the call: of two answers posted together, the first
    // to run is sent and the other dropped.
    if (!self->answered_) self->Deliver(*shared);
  });
}

void RequestHandler::Deliver(Response& response) {
  // Set before queueing too, so a second answer is dropped while the first still waits out its
  // delay.
  answered_ = true;
  // A handler without a shared owner cannot be kept alive by the queue, so its answer goes out at
  // once whatever the delay.
  if (std::shared_ptr<RequestHandler> self = weak_from_this().lock();
      self != nullptr && answerDelayMs_ != 0) {
    // The due time is absolute: at 10000 ms a delay of 1500 gives 11500, and the first server tick
    // at or after that sends it.
    GetServer().DeliverLater(std::move(self), std::move(response),
                             GetMonotonicMilliseconds64() + answerDelayMs_);
    return;
  }
  DeliverNow(response);
}

void RequestHandler::DeliverNow(Response& response) {
  if (!createdSessionId_.empty()) {
    // Under forced HTTPS the browser must never send the session in the clear.
    const char* secure = WebUIOptions::Get().forceHttps ? "; Secure" : "";
    response.headers.Set("Set-Cookie", "GUID=" + createdSessionId_ + "; Path=/" + secure +
                                           "; HttpOnly; SameSite=Strict");
  }
  connection_->SendResponse(response);
}

void RequestHandler::RejectTooManyConnections() {
  BencEntity reply(BENC_DICT);
  reply.InsertString("error", "Too many open connections.  Closing the oldest one.");
  reply.InsertInt("status", 500);
  Response response(reply.ToJson(), "application/json; charset=utf-8");
  // The body constructor starts at 200, so the HTTP status must be set to match the one in the
  // JSON.
  response.SetStatus(500);
  SendResponse(std::move(response));
}

Response InvalidRequestResponse(const std::string& callback) {
  Response response(400, "Invalid request");
  // The name is written into the script unquoted, hence the check first. For "cb" the body is
  // cb('invalid request'), sent with status 200 in place of the 400.
  if (IsSafeCallbackName(callback)) {
    response = Response(callback + "('invalid request')", "application/javascript");
    response.headers.Set("X-Content-Type-Options", "nosniff");
  }
  response.RemoveCacheControl();
  return response;
}

void RejectInvalidRequest(IncomingConnection& connection, const Request& request) {
  Response response = InvalidRequestResponse(request.GetParam("callback"));
  connection.SendResponse(response);
  LogInvalidRequest(connection, request.GetUrl());
}

void LogInvalidRequest(const IncomingConnection& connection, std::string_view url) {
  // A count of 0 writes no line; any other is printed as the number of times.
  if (const uint64_t count = connection.InvalidRequestLines().Count(); count != 0) {
    LogMessage(LogCategory::kNetwork, "HTTPSERV: invalid request: %S (%u times)",
               QuotedRequestUrl(url).c_str(), static_cast<uint32_t>(count));
  }
}

Response MakeHttpsRedirect(const Request& request, const std::string& path, const SockAddr& local) {
  const std::string* host = request.GetHeaders().Find("Host");
  // Host is supplied by the client and ends up in Location, so it is checked before the redirect
  // is built.
  if (host != nullptr && !ServesHostName(*host, local)) {
    Response refused(400);
    refused.RemoveCacheControl();
    refused.SetConnectionClose();
    return refused;
  }
  Response response(301);
  response.RemoveCacheControl();
  response.headers.Set("Location", "https://" + request.GetHeader("Host") + path);
  response.SetConnectionClose();
  return response;
}

}  // namespace HttpServer
