#pragma once

#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSAbortMultipartUploadResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
};

// DELETE of a multipart upload and the parts it holds.
class GSAbortMultipartUploadRequest : public GSRequest {
 public:
  GSAbortMultipartUploadRequest(std::string objectPath, const std::string& uploadId);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSAbortMultipartUploadResponse response;
};
