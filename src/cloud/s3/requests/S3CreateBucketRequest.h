#pragma once

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3CreateBucketResponse : public S3Response {
 public:
  using S3Response::S3Response;
};

// PUT of the credentials' bucket, in their region.
class S3CreateBucketRequest : public S3Request {
 public:
  S3CreateBucketRequest() : S3Request(std::string()) {}
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  // The CreateBucketConfiguration document for region; none for us-east-1,
  // which refuses one.
  static ByteVector MakeBody(const std::string& region);

  S3CreateBucketResponse result;
};
