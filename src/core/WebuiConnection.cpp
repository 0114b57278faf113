#include "core/WebuiConnection.h"

#include <utility>

#include "net/http/IncomingConnection.h"
#include "net/http/Request.h"
#include "net/http/Response.h"

WebuiConnection::WebuiConnection(const HttpServer::Request& request,
                                 std::shared_ptr<HttpServer::IncomingConnection> connection)
    : HttpServer::RequestHandler(request, std::move(connection)) {}

void WebuiConnection::HandleRequest(HttpServer::Request& request) {
  CheckBasicAuth(request);
  if (!IsAuthorized()) {
    SendResponse(HttpServer::Response(401));
    return;
  }
  if (request.GetParam("action") == "events") {
    WaitForSessionEvents();
    return;
  }
  GetSession(true);
  HttpServer::Response missing(std::string("Not found."), "text/plain");
  missing.SetStatus(404);
  SendResponse(std::move(missing));
}
