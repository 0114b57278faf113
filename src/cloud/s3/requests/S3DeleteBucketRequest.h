/*
 * Declares a request that carries no state of its own: the target comes from the credentials
 * passed to MakeHttpRequest, and result holds the outcome afterwards.
 */
#pragma once

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3DeleteBucketResponse : public S3Response {
 public:
  using S3Response::S3Response;
};

// DELETE of the credentials' bucket.
class S3DeleteBucketRequest : public S3Request {
 public:
  S3DeleteBucketRequest() : S3Request(std::string()) {}
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3DeleteBucketResponse result;
};
