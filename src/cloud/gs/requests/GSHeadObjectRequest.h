#pragma once

#include <cstdint>
#include <string>

#include "cloud/gs/requests/GSObjectMetadata.h"
#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSHeadObjectResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  int64_t size = 0;
  // -1: none given or unreadable.
  int64_t mtime = -1;
  std::string etag;
  std::string content_type;
  GSMetadataList metadata;
};

// HEAD of an object: its size, time, ETag, content type and user metadata.
class GSHeadObjectRequest : public GSRequest {
 public:
  explicit GSHeadObjectRequest(std::string objectPath);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSHeadObjectResponse response;
};
