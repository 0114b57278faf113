#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfDeleteFileResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
};

// Delete File, or Delete Directory for kind 2 (an empty one only).
class AfDeleteFileRequest : public AfRequest {
 public:
  AfDeleteFileRequest(std::string objectPath, int32_t kind);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfDeleteFileResponse result;
};
