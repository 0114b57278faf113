#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3GetObjectResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // The reply's body, whatever the status.
  ByteVector body;
};

// GET of an object, or of length bytes from first (length 0: the whole
// object).
class S3GetObjectRequest : public S3Request {
 public:
  S3GetObjectRequest(std::string objectPath, int64_t first, int64_t length);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3GetObjectResponse result;
};
