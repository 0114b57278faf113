#include "cloud/azure/requests/AzCreateContainerRequest.h"

#include <string>

#include "cloud/azure/AzCredentials.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

AzCreateContainerRequest::AzCreateContainerRequest() : AzRequest(std::string()) {
  AddQueryParam("restype", "container");
}

HttpRequest AzCreateContainerRequest::MakeHttpRequest(const AzCredentials& credentials) {
  // Without a container the request addresses the account; the service
  // refuses it.
  if (credentials.container.empty()) ASSERT_FAILED();
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AzCreateContainerRequest::ProcessResponse(const HttpServerResponse& reply) {
  response = AzCreateContainerResponse(reply);
  return true;
}
