#include "cloud/azure/requests/AzPutBlobRequest.h"

#include <utility>

#include "net/http/HttpIncomingMessage.h"

AzPutBlobRequest::AzPutBlobRequest(std::string blobPath, ByteVector content)
    : AzRequest(std::move(blobPath)), data(std::move(content)) {
  SetHeader("x-ms-blob-type", "BlockBlob");
}

AzPutBlobRequest::AzPutBlobRequest(std::string blobPath, ByteVector content,
                                   const AzMetadataMap& metadata)
    : AzPutBlobRequest(std::move(blobPath), std::move(content)) {
  SetMetadataHeaders(metadata);
}

HttpRequest AzPutBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::PUT, data, credentials);
}

bool AzPutBlobRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzPutBlobResponse outcome(reply);
  if (!outcome.IsError()) {
    outcome.etag = AzResponse::ReadEtag(reply);
    outcome.content_md5 = AzResponse::ReadDigest(reply, "Content-MD5");
    outcome.last_modified = AzResponse::ReadTime(reply.GetHeader("Last-Modified"));
  }
  response = std::move(outcome);
  return true;
}
