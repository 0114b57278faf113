#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfGetFileResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
  // The answer's body, error answers too.
  ByteVector data;
  int64_t last_write_time = -1;
  int64_t creation_time = -1;
};

// Get File: length bytes at offset (0: the whole file).
class AfGetFileRequest : public AfRequest {
 public:
  AfGetFileRequest(std::string objectPath, uint64_t offset, uint64_t length);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfGetFileResponse result;
};
