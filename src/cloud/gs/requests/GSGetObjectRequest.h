#pragma once

#include <cstdint>
#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSGetObjectResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  // The body: the object's bytes, or the error document of a failure.
  ByteVector data;
};

// GET of an object, whole (length 0) or the bytes offset to offset +
// length - 1.
class GSGetObjectRequest : public GSRequest {
 public:
  GSGetObjectRequest(std::string objectPath, int64_t offset, int64_t length);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSGetObjectResponse response;
};
