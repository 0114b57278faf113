#pragma once

#include <memory>

#include "net/http/RequestHandler.h"

namespace HttpServer {
class IncomingConnection;
class Request;
}  // namespace HttpServer

// The handler of a request the server routes to the web UI. For now it
// answers only as far as its admission goes: 401 when the Basic credentials
// are refused, otherwise 404 "Not found."; the web UI's pages, actions and events come here.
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
