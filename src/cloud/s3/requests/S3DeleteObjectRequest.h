/*
 * Declares a request fixed to one object path at construction, whose outcome is read from result,
 * a response type with no fields beyond S3Response's.
 */
#pragma once

#include <string>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3DeleteObjectResponse : public S3Response {
 public:
  using S3Response::S3Response;
};

// DELETE of an object.
class S3DeleteObjectRequest : public S3Request {
 public:
  explicit S3DeleteObjectRequest(std::string objectPath);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3DeleteObjectResponse result;
};
