#pragma once

#include <memory>
#include <string>

#include "cloud/s3/requests/S3ObjectMetadata.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3PutObjectResponse : public S3Response {
 public:
  using S3Response::S3Response;
  std::string etag;
};

// PUT of a whole object, with user metadata. Keeps its body, which every
// attempt sends from its one buffer.
class S3PutObjectRequest : public S3Request {
 public:
  S3PutObjectRequest(std::string objectPath, ByteVector objectBody);
  S3PutObjectRequest(std::string objectPath, ByteVector objectBody, const S3MetadataMap& metadata);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  std::shared_ptr<const ByteVector> body;
  S3PutObjectResponse result;
};
