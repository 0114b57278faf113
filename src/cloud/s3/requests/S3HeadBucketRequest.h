#pragma once

#include <string>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3HeadBucketResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // The reply's "Server" header.
  std::string server;
};

// HEAD of the credentials' bucket: 404 when it does not exist, 403 when
// access is refused.
class S3HeadBucketRequest : public S3Request {
 public:
  S3HeadBucketRequest() : S3Request(std::string()) {}
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3HeadBucketResponse result;
};
