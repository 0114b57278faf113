#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfSetFilePropertiesResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
};

// Set File (or Directory) Properties: the length of a file, the two times
// and the attributes, "preserve" for whatever is left unchanged.
class AfSetFilePropertiesRequest : public AfRequest {
 public:
  static constexpr uint64_t kKeepSize = UINT64_MAX;

  // kind 2: a folder (the size is ignored); times -1 and attributes
  // AfFileWire::kKeepAttributes are kept.
  AfSetFilePropertiesRequest(std::string objectPath, int32_t kind, uint64_t size,
                             int64_t lastWriteTime, int64_t creationTime, uint32_t attributes);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfSetFilePropertiesResponse result;
};
