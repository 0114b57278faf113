#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzPutBlobResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  int64_t last_modified = -1;
  std::string etag;
  // Empty when the reply carries no usable digest.
  ByteVector content_md5;
};

// A whole block blob in one request, optionally with its metadata.
class AzPutBlobRequest : public AzRequest {
 public:
  AzPutBlobRequest(std::string blobPath, ByteVector content);
  AzPutBlobRequest(std::string blobPath, ByteVector content, const AzMetadataMap& metadata);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzPutBlobResponse response;
  // Kept whole: every attempt sends a copy.
  ByteVector data;
};
