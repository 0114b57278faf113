#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "net/http/CallerGate.h"
#include "net/http/Response.h"
#include "net/util/WebUIGuid.h"

class BencEntity;
class SockAddr;

namespace WebCache {
class WebUISession;
}  // namespace WebCache

namespace HttpServer {

class IncomingConnection;
class Request;

// The base of the objects that handle routed requests (the local API's and
// the web UI's connections): ties a handler to the connection its request
// came on and gives it the ways to answer, from the network thread or from
// any other. One request gets one answer: a second is dropped.
//
// Derived handlers are made by the routing step from the request and the
// connection's shared pointer and owned through shared pointers; a handler
// that works on the core thread keeps itself alive through the references it
// posts. Destroying it lets go of the connection, which closes a connection
// that is not kept alive.
//
// Threads: the connection's network thread, except SendResponseMT.
class RequestHandler : public std::enable_shared_from_this<RequestHandler> {
 public:
  RequestHandler(const Request& request, std::shared_ptr<IncomingConnection> connection);
  virtual ~RequestHandler();
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Who the gate found the caller to be (CallerGate::Judge, before the
  // handler was made); IsAuthorized when it let the request through.
  Caller GetCaller() const { return caller_; }
  bool IsAuthorized() const { return caller_ != Caller::kUnjudged; }

  // Network thread. Dropped once the handler has answered.
  void SendResponse(Response response);
  // SendResponse, the answer held in the server until at least delayMs have
  // passed (to the second) while no thread waits for it ("sleep"). Network
  // thread.
  void SendResponseAfter(Response response, uint64_t delayMs);
  // Any thread: the sending is posted to the connection's network thread.
  // The handler must be owned by a shared pointer.
  void SendResponseMT(Response&& response);
  // The waiting events request that the session drops for a newer one:
  // 500 with the JSON error text. Network thread.
  void RejectTooManyConnections();

  bool IsAnswered() const { return answered_; }
  const std::string& GetUserAgent() const { return userAgent_; }
  const std::shared_ptr<IncomingConnection>& GetConnection() const { return connection_; }

  // The web UI session's cookie: the raw value of the request's "GUID"
  // cookie (empty when it sent none), for the session registry to parse.
  const std::string& GetSessionCookie() const { return sessionCookie_; }
  // The session registry made a session for this request: the answer sets
  // its cookie ("GUID=<id>; Path=/; HttpOnly; SameSite=Strict").
  void SetCreatedSessionId(std::string id) { createdSessionId_ = std::move(id); }
  bool IsSessionConfirmed() const { return sessionConfirmed_; }
  void SetSessionConfirmed() { sessionConfirmed_ = true; }

  // The request's web UI session: the one its "GUID" cookie names, else,
  // with create, a new one whose cookie the answer sets. The first look-up
  // with create confirms a new session; the connection's addresses and the
  // user agent are written into it. The handler keeps only the id, never the
  // session. Network thread.
  std::shared_ptr<WebCache::WebUISession> GetSession(bool create);
  // The web UI's events request: waits in its session until the session has
  // events for it, or is answered at once with {"error": message, "status":
  // code} when the session cannot take it (a guest). Nothing for an answered
  // handler. Network thread.
  void WaitForSessionEvents();

 private:
  // The network-thread step of both send forms: now, or once the asked
  // delay has passed.
  void Deliver(Response& response);
  void DeliverNow(Response& response);

  bool sessionConfirmed_ = false;
  WebUIGuid sessionId_;
  std::string userAgent_;
  std::string sessionCookie_;
  std::string createdSessionId_;
  bool answered_ = false;
  std::shared_ptr<IncomingConnection> connection_;
  Caller caller_;
  // The answer waits this long.
  uint64_t answerDelayMs_ = 0;
  friend class Server;
};

// A JSONP callback name that cannot carry script: 1 to 64 characters of
// [A-Za-z0-9_.$].
bool IsSafeCallbackName(const std::string& name);

// The invalid-request answer for a request with that "callback" parameter,
// as RejectInvalidRequest sends it.
Response InvalidRequestResponse(const std::string& callback);

// The answer to a request that no route takes: a JSONP callback of 1 to 64
// characters of [A-Za-z0-9_.$] gets "<callback>('invalid request')" as
// application/javascript; anything else 400 "Invalid request". Logged with
// the URL. Network thread.
void RejectInvalidRequest(IncomingConnection& connection, const Request& request);
// Its line, for the URL, through the server's throttle of the kind: any
// caller can send such requests before it is asked for a login. Any thread.
void LogInvalidRequest(const IncomingConnection& connection, std::string_view url);

// The redirect of a plain-text client that arrived at local to the root of
// the same host over https: 301 with "Location: https://<Host><path>",
// "Connection: close" and no Cache-Control. A Host that the listener does
// not serve (ServesHostName) is never sent on: 400 instead.
Response MakeHttpsRedirect(const Request& request, const std::string& path, const SockAddr& local);

}  // namespace HttpServer
