#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzGetBlobResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  // The reply's body, also of a failed reply.
  ByteVector data;
};

// A blob's bytes from offset, length of them (0: all). The status (206
// for a range, 200 for the whole blob) is the error record's HTTP status.
class AzGetBlobRequest : public AzRequest {
 public:
  AzGetBlobRequest(std::string blobPath, uint64_t offset, uint64_t length);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzGetBlobResponse response;
};
