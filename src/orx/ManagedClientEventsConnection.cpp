#include <memory>
#include <string>
#include <utility>

#include "core/TransferSettings.h"
#include "net/http/HttpClientConnection.h"
#include "net/http/HttpRequest.h"
#include "orx/ManagedClient.h"

std::shared_ptr<HttpClientConnection> ManagedClient::OpenEventsConnection(
    HttpRequest&& request, std::function<void(HttpClientConnection*)> done,
    const std::string& /*token*/, const TransferSettings& settings) {
  if (settings.GetBool(TransferSettings::kEventsConnectionUseMc)) return nullptr;
  return HttpClientConnection::SendRequest(std::move(request), std::move(done), false);
}
