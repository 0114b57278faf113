#pragma once

#include <string>
#include <vector>

#include "cloud/s3/requests/S3Request.h"
#include "cloud/s3/requests/S3Response.h"

// One upload in progress; the texts as received.
struct S3MultipartUploadEntry {
  std::string key;
  std::string upload_id;
  std::string initiated;
};

class S3ListMultipartUploadsResponse : public S3Response {
 public:
  using S3Response::S3Response;
  // Every page's uploads, in reply order.
  std::vector<S3MultipartUploadEntry> uploads;
};

// The bucket's uploads in progress under a prefix, every page gathered in
// one run of the connection. A truncated page whose markers are missing or
// do not move on fails rather than being asked for again for ever.
class S3ListMultipartUploadsRequest : public S3Request {
 public:
  explicit S3ListMultipartUploadsRequest(const std::string& prefix);
  HttpRequest MakeHttpRequest(const S3Credentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;

  S3ListMultipartUploadsResponse result;

 private:
  std::string keyMarker_;
  std::string uploadIdMarker_;
};
