#pragma once

#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSInitMultipartUploadResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  std::string upload_id;
};

// POST "?uploads" of an object: a new multipart upload. A success without
// an upload id is a failure, since nothing could continue it.
class GSInitMultipartUploadRequest : public GSRequest {
 public:
  explicit GSInitMultipartUploadRequest(std::string objectPath);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSInitMultipartUploadResponse response;
};
