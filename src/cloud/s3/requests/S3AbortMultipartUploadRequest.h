/*
 * Pairs a request that names an object path and an upload id, the one S3InitMultipartUploadRequest
 * received, with a response type that adds no fields to S3Response.
 */
#pragma once

#include <string>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3AbortMultipartUploadResponse : public S3Response {
 public:
  using S3Response::S3Response;
};

// Abandons an upload and the parts stored for it.
class S3AbortMultipartUploadRequest : public S3Request {
 public:
  S3AbortMultipartUploadRequest(std::string objectPath, const std::string& uploadId);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3AbortMultipartUploadResponse result;
};
