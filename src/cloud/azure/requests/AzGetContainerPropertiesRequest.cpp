#include "cloud/azure/requests/AzGetContainerPropertiesRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"

AzGetContainerPropertiesRequest::AzGetContainerPropertiesRequest(std::string blobPath)
    : AzRequest(std::move(blobPath)) {
  AddQueryParam("restype", "container");
}

HttpRequest AzGetContainerPropertiesRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::HEAD, ByteVector(), credentials);
}

bool AzGetContainerPropertiesRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzGetContainerPropertiesResponse outcome(reply);
  if (!outcome.IsError()) {
    outcome.server = reply.GetHeader("Server");
    outcome.version = reply.GetHeader("x-ms-version");
    outcome.etag = AzResponse::ReadEtag(reply);
    outcome.last_modified = AzResponse::ReadTime(reply.GetHeader("Last-Modified"));
  }
  response = std::move(outcome);
  return true;
}
