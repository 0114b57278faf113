#pragma once

#include <string>
#include <vector>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"
#include "cloud/gs/requests/GSUploadPart.h"

class GSCompleteMultipartUploadResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  std::string etag;
  std::string key;
};

// POST of the part list that makes the object. A 2xx answer counts only
// with a CompleteMultipartUploadResult: the service may report a failed
// completion in an Error document of a 200.
class GSCompleteMultipartUploadRequest : public GSRequest {
 public:
  GSCompleteMultipartUploadRequest(std::string objectPath, const std::string& uploadId,
                                   std::vector<GSUploadPart> uploadParts);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  // The CompleteMultipartUpload document of the parts, in their order.
  static ByteVector MakeBody(const std::vector<GSUploadPart>& parts);

  GSCompleteMultipartUploadResponse response;
  std::vector<GSUploadPart> parts;
};
