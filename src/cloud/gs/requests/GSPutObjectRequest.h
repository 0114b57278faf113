#pragma once

#include <string>

#include "cloud/gs/requests/GSObjectMetadata.h"
#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSPutObjectResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  std::string etag;
};

// PUT of a whole object, with user metadata, in the "x-amz-" header family
// (no project header). Keeps its bytes and sends a copy with every attempt.
class GSPutObjectRequest : public GSRequest {
 public:
  GSPutObjectRequest(std::string objectPath, ByteVector body);
  GSPutObjectRequest(std::string objectPath, ByteVector body, const CloudMetadataMap& metadata);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ByteVector data;
  GSPutObjectResponse response;
};
