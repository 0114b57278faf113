#include "cloud/azure/requests/AzGetBlobRequest.h"

#include <utility>

#include "cloud/util/CloudConnection.h"
#include "net/http/HttpIncomingMessage.h"

AzGetBlobRequest::AzGetBlobRequest(std::string blobPath, uint64_t offset, uint64_t length)
    : AzRequest(std::move(blobPath)) {
  range_offset = static_cast<int64_t>(offset);
  range_length = static_cast<int64_t>(length);
}

HttpRequest AzGetBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
  HttpRequest request = BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  CloudConnectionDetail::MarkDataRead(request);
  return request;
}

bool AzGetBlobRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzGetBlobResponse outcome(reply);
  outcome.data = reply.GetBody();
  response = std::move(outcome);
  return true;
}
