#pragma once

#include <string>
#include <vector>

#include "cloud/s3/requests/S3PartInfo.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3CompleteMultipartUploadResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // As received, quotes included.
  std::string etag;
  std::string key;
};

// Finishes an upload from its parts, in their order. The service can answer
// 200 and fail later in the body: a reply counts only with its result and
// ETag, an Error document fails with its Code and Message.
class S3CompleteMultipartUploadRequest : public S3Request {
 public:
  S3CompleteMultipartUploadRequest(std::string objectPath, const std::string& uploadId,
                                   std::vector<S3PartInfo> uploadParts);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  // The CompleteMultipartUpload document of the parts.
  static ByteVector MakeBody(const std::vector<S3PartInfo>& parts);

  S3CompleteMultipartUploadResponse result;
  std::vector<S3PartInfo> parts;
};
