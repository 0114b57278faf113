#pragma once

#include <string>
#include <vector>

#include "cloud/s3/requests/S3PartInfo.h"
#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

class S3ListPartsResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // Every page's parts, in the order received; ETags quoted as listed.
  std::vector<S3PartInfo> parts;
};

// The parts stored for an upload, over as many pages as the service needs.
// A truncated page whose marker is missing or does not advance fails rather
// than being asked for again for ever.
class S3ListPartsRequest : public S3Request {
 public:
  S3ListPartsRequest(std::string objectPath, const std::string& uploadId);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  // False while pages follow.
  bool ProcessResponse(const HttpServerResponse& response) override;
  // Back to the first page, without parts.
  void Reset() override;

  S3ListPartsResponse result;

 private:
  // The marker the current page was asked with; empty for the first page.
  std::string marker_;
};
