#include "cloud/azure/requests/AzSetBlobMetadataRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"

AzSetBlobMetadataRequest::AzSetBlobMetadataRequest(std::string blobPath,
                                                   const AzMetadataMap& metadata,
                                                   int64_t unmodifiedSince)
    : AzRequest(std::move(blobPath)) {
  AddQueryParam("comp", "metadata");
  SetMetadataHeaders(metadata);
  if (unmodifiedSince != -1) SetTimeHeader("If-Unmodified-Since", unmodifiedSince);
}

HttpRequest AzSetBlobMetadataRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AzSetBlobMetadataRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzSetBlobMetadataResponse outcome(reply);
  if (!outcome.IsError()) {
    outcome.etag = AzResponse::ReadEtag(reply);
    outcome.last_modified = AzResponse::ReadTime(reply.GetHeader("Last-Modified"));
  }
  response = std::move(outcome);
  return true;
}
