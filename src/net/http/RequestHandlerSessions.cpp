#include "net/http/RequestHandler.h"

#include <memory>
#include <string>
#include <utility>

#include "core/SyncError.h"
#include "net/http/IncomingConnection.h"
#include "net/http/Response.h"
#include "net/util/WebCache.h"
#include "util/BencEntity.h"

namespace HttpServer {

namespace {

// A waiting events request as the session answers it: through its handler,
// which it keeps alive until then. The handler keeps no reference to the
// session, so the two never hold each other.
class HandlerEventsRequest final : public WebCache::EventsRequest {
 public:
  explicit HandlerEventsRequest(std::shared_ptr<RequestHandler> handler)
      : handler_(std::move(handler)) {}
  void SendEvents(const std::string& json) override {
    handler_->SendResponse(Response(json, "application/json; charset=utf-8"));
  }
  void RejectTooManyConnections() override { handler_->RejectTooManyConnections(); }

 private:
  std::shared_ptr<RequestHandler> handler_;
};

}  // namespace

std::shared_ptr<WebCache::WebUISession> RequestHandler::GetSession(bool create) {
  // The request's cookie names the session until the registry gives one.
  if (sessionId_.IsEmpty()) sessionId_.Parse(GetSessionCookie());
  const WebUIGuid asked = sessionId_;
  const SockAddr& remote = connection_->GetRemoteAddress();
  std::shared_ptr<WebCache::WebUISession> session =
      WebCache::GetSession(&sessionId_, create, &remote);
  if (session == nullptr) return nullptr;
  if (session->GetId() != asked) SetCreatedSessionId(std::string(session->GetId().View()));
  if (create && !IsSessionConfirmed() &&
      (session->GetFlags() & WebCache::WebUISession::kUnconfirmed) != 0) {
    session->Confirm();
    SetSessionConfirmed();
  }
  session->SetClient(remote, connection_->GetLocalAddress(), GetUserAgent());
  return session;
}

void RequestHandler::WaitForSessionEvents() {
  if (IsAnswered()) return;
  std::shared_ptr<WebCache::WebUISession> session = GetSession(true);
  const SYNC_ERROR code =
      session != nullptr
          ? session->Subscribe(std::make_shared<HandlerEventsRequest>(shared_from_this()))
          : SE_WU_CONNECTION_NOT_INITIALIZED;
  if (code == SE_NO_ERROR) return;
  BencEntity reply(BENC_DICT);
  reply.InsertString("error", SyncErrorToMessage(code));
  reply.InsertInt64("status", static_cast<int64_t>(code));
  SendResponse(Response(reply.ToJson(), "application/json; charset=utf-8"));
}

}  // namespace HttpServer
