#pragma once

#include <cstdint>
#include <string>

#include "cloud/s3/requests/S3PartInfo.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3UploadPartCopyResponse : public S3Response {
 public:
  using S3Response::S3Response;
  S3PartInfo part;
};

// One part of an upload copied on the server from length bytes at offset of
// an object of the same bucket. A 2xx reply counts only with its result and
// ETag: an Error document fails with its Code and Message.
class S3UploadPartCopyRequest : public S3Request {
 public:
  S3UploadPartCopyRequest(std::string objectPath, uint64_t partNumber, const std::string& uploadId,
                          std::string source, uint64_t offset, uint64_t partLength);
  // conditionTime -1: unconditional.
  S3UploadPartCopyRequest(std::string objectPath, uint64_t partNumber, const std::string& uploadId,
                          std::string source, uint64_t offset, uint64_t partLength,
                          int64_t conditionTime);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3UploadPartCopyResponse result;
  uint64_t part_number;
  uint64_t length;
  std::string source_path;
};
