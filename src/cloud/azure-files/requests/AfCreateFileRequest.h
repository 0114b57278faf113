#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfCreateFileResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
  int64_t last_write_time = -1;
  int64_t creation_time = -1;
};

// Create File at its final length, or Create Directory for kind 2; times
// -1 are "now".
class AfCreateFileRequest : public AfRequest {
 public:
  AfCreateFileRequest(std::string objectPath, int32_t kind, uint64_t contentLength,
                      int64_t lastWriteTime, int64_t creationTime);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfCreateFileResponse result;
};
