#include "cloud/azure/requests/AzDeleteBlobRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"

AzDeleteBlobRequest::AzDeleteBlobRequest(std::string blobPath) : AzRequest(std::move(blobPath)) {}

HttpRequest AzDeleteBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::DELETE, ByteVector(), credentials);
}

bool AzDeleteBlobRequest::ProcessResponse(const HttpServerResponse& reply) {
  response = AzDeleteBlobResponse(reply);
  return true;
}
