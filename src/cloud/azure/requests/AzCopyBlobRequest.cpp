#include "cloud/azure/requests/AzCopyBlobRequest.h"

#include <utility>

#include "cloud/azure/AzCredentials.h"
#include "net/http/HttpIncomingMessage.h"

AzCopyBlobRequest::AzCopyBlobRequest(std::string destinationPath, std::string sourcePath)
    : AzRequest(std::move(destinationPath)), source_path(std::move(sourcePath)) {}

AzCopyBlobRequest::AzCopyBlobRequest(std::string destinationPath, std::string sourcePath,
                                     const AzMetadataMap& metadata)
    : AzCopyBlobRequest(std::move(destinationPath), std::move(sourcePath)) {
  SetMetadataHeaders(metadata);
}

AzCopyBlobRequest::AzCopyBlobRequest(std::string destinationPath, std::string sourcePath,
                                     const AzMetadataMap& metadata, int64_t sourceTime)
    : AzCopyBlobRequest(std::move(destinationPath), std::move(sourcePath), metadata) {
  SetTimeHeader("x-ms-source-if-unmodified-since", sourceTime);
}

HttpRequest AzCopyBlobRequest::MakeHttpRequest(const AzCredentials& credentials) {
  AzCredentials source = credentials;
  if (!source_container.empty()) source.container = source_container;
  // The URL as sent, a SAS token included: the HTTP client never logs this
  // header's value.
  SetHeader("x-ms-copy-source", BuildUrls(source_path, source).second);
  return BuildHttpRequest(HttpRequestType::PUT, ByteVector(), credentials);
}

bool AzCopyBlobRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzCopyBlobResponse outcome(reply);
  if (!outcome.IsError()) {
    const std::string& status = reply.GetHeader("x-ms-copy-status");
    if (status != "success") {
      outcome.FailBody("copy status \"" + status + "\"");
    } else {
      outcome.etag = AzResponse::ReadEtag(reply);
      outcome.last_modified = AzResponse::ReadTime(reply.GetHeader("Last-Modified"));
    }
  }
  response = std::move(outcome);
  return true;
}
