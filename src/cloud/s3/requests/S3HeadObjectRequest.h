#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/requests/S3ObjectMetadata.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3HeadObjectResponse : public S3Response {
 public:
  using S3Response::S3Response;
  int64_t size = 0;
  // -1: none given or unreadable.
  int64_t last_modified = -1;
  std::string etag;
  std::string content_type;
  S3MetadataList metadata;
};

// HEAD of an object: its size, time, ETag, content type and user metadata.
class S3HeadObjectRequest : public S3Request {
 public:
  explicit S3HeadObjectRequest(std::string objectPath);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3HeadObjectResponse result;
};
