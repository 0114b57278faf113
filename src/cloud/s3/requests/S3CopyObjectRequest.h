#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/requests/S3ObjectMetadata.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3CopyObjectResponse : public S3Response {
 public:
  using S3Response::S3Response;
  std::string etag;
  int64_t last_modified = -1;
};

// A server-side copy of an object of the same bucket onto path: plain (the
// source's metadata kept), with metadata replaced, and optionally only when
// the source has not changed since condition_time.
class S3CopyObjectRequest : public S3Request {
 public:
  S3CopyObjectRequest(std::string destination, std::string source);
  S3CopyObjectRequest(std::string destination, std::string source, const S3MetadataMap& metadata);
  // conditionTime -1: unconditional.
  S3CopyObjectRequest(std::string destination, std::string source, const S3MetadataMap& metadata,
                      int64_t conditionTime);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  // A 2xx reply counts only with its CopyObjectResult and ETag: the service
  // may answer 200 with an Error document, which fails with its Code and
  // Message.
  bool ProcessResponse(const HttpServerResponse& response) override;

  std::string source_path;
  S3CopyObjectResponse result;
};
