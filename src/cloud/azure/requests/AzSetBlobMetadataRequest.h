#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzSetBlobMetadataResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  int64_t last_modified = -1;
  std::string etag;
};

// Replaces the whole user metadata of an existing blob; with a time other
// than -1 only while the blob is unmodified since then.
class AzSetBlobMetadataRequest : public AzRequest {
 public:
  AzSetBlobMetadataRequest(std::string blobPath, const AzMetadataMap& metadata,
                           int64_t unmodifiedSince = -1);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzSetBlobMetadataResponse response;
};
