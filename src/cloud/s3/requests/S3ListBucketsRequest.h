#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

struct S3BucketEntry {
  std::string name;
  // -1 when the service's date does not parse.
  int64_t creation_date = -1;
};

class S3ListBucketsResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // In document order.
  std::vector<S3BucketEntry> buckets;
};

// GET of the service root: the account's buckets. An entry without a name
// is skipped; a reply without ListAllMyBucketsResult or Buckets fails.
class S3ListBucketsRequest : public S3Request {
 public:
  S3ListBucketsRequest() : S3Request(std::string()) {}
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  S3ListBucketsResponse result;
};
