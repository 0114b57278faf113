#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "cloud/s3/requests/S3PartInfo.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3UploadPartResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // Zero with an empty ETag for a failed reply.
  S3PartInfo part;
};

// One part of an upload; keeps its bytes, which every attempt sends from
// their one buffer.
class S3UploadPartRequest : public S3Request {
 public:
  S3UploadPartRequest(std::string objectPath, uint64_t partNumber, const std::string& uploadId,
                      ByteVector partBody);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3UploadPartResponse result;
  std::shared_ptr<const ByteVector> body;
  uint64_t part_number;
  uint64_t size;
};
