#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfGetFilePropertiesResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
  // The answer's Content-Length, error answers too.
  int64_t size = 0;
  uint64_t file_id = 0;
  uint64_t parent_id = 0;
  uint32_t attributes = 0;
  int64_t last_write_time = -1;
  int64_t creation_time = -1;
  std::string etag;
};

// HEAD of a file, or of a directory for kind 2: length, ids, attributes,
// times and ETag.
class AfGetFilePropertiesRequest : public AfRequest {
 public:
  AfGetFilePropertiesRequest(std::string objectPath, int32_t kind);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfGetFilePropertiesResponse result;
};
