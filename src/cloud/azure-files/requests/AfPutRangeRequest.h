#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfPutRangeResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
};

// Put Range: data written at offset of an existing file (at most 4 MiB a
// request, which the file handle keeps to). Every attempt sends the same
// bytes.
class AfPutRangeRequest : public AfRequest {
 public:
  AfPutRangeRequest(std::string objectPath, uint64_t offset, ByteVector bytes);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfPutRangeResponse result;
  ByteVector data;
  uint64_t data_length;
};
