#pragma once

#include <string>

#include "cloud/s3/requests/S3ObjectMetadata.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3InitMultipartUploadResponse : public S3Response {
 public:
  using S3Response::S3Response;
  std::string upload_id;
};

// Starts a multipart upload of path, with the object's user metadata. A 2xx
// reply without an UploadId fails.
class S3InitMultipartUploadRequest : public S3Request {
 public:
  explicit S3InitMultipartUploadRequest(std::string objectPath);
  S3InitMultipartUploadRequest(std::string objectPath, const S3MetadataMap& metadata);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3InitMultipartUploadResponse result;
};
