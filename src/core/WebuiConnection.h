#pragma once

#include <memory>

#include "net/http/RequestHandler.h"

namespace HttpServer {
class IncomingConnection;
class Request;
}  // namespace HttpServer

// The handler of a request the server routes to the web UI. For now it
// answers only as far as its admission goes: 401 when the Basic credentials
// are refused; otherwise it looks up (or makes) the client's web UI session,
// makes the events action (action=events) wait for the session's events,
// and answers anything else 404 "Not found."; the web UI's pages and other
// actions come here.
//
// Threads: made and run on the service pool's network thread; owned
// through shared pointers.
class WebuiConnection final : public HttpServer::RequestHandler {
 public:
  WebuiConnection(const HttpServer::Request& request,
                  std::shared_ptr<HttpServer::IncomingConnection> connection);
  ~WebuiConnection() override = default;

  void HandleRequest(HttpServer::Request& request);
};
