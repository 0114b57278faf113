#pragma once

#include <memory>

#include "net/http/RequestHandler.h"

namespace HttpServer {
class IncomingConnection;
class Request;
}  // namespace HttpServer

// The handler of a request the server routes to the local API. For now it
// answers only as far as its admission goes: 401 when the Basic credentials
// are refused, otherwise 404 "Not found."; the APIv1 methods and REST routes come here.
//
// Threads: made and run on the service pool's network thread; owned
// through shared pointers.
class SyncApiConnection final : public HttpServer::RequestHandler {
 public:
  SyncApiConnection(const HttpServer::Request& request,
                    std::shared_ptr<HttpServer::IncomingConnection> connection);
  ~SyncApiConnection() override = default;

  void HandleRequest(HttpServer::Request& request);
};
