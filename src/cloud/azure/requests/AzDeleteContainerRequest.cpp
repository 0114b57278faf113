#include "cloud/azure/requests/AzDeleteContainerRequest.h"

#include <string>

#include "cloud/azure/AzCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

AzDeleteContainerRequest::AzDeleteContainerRequest() : AzRequest(std::string()) {
  AddQueryParam("restype", "container");
}

HttpRequest AzDeleteContainerRequest::MakeHttpRequest(const AzCredentials& credentials) {
  // Without a container the request addresses the account; the service
  // refuses it.
  if (credentials.container.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool AzDeleteContainerRequest::ProcessResponse(const HttpServerResponse& reply) {
  response = AzDeleteContainerResponse(reply);
  return true;
}
