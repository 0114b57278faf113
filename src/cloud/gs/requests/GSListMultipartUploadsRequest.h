#pragma once

#include <string>
#include <vector>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSListMultipartUploadsResponse : public GSResponse {
 public:
  struct Upload {
    std::string key;
    std::string upload_id;
    // As sent (ISO 8601), not parsed.
    std::string initiated;
  };

  using GSResponse::GSResponse;
  std::vector<Upload> uploads;
};

// GET "?uploads" of the bucket: the uploads in progress under a prefix,
// every page in one request. A truncated page without markers that move
// on fails instead of asking for the same page again.
class GSListMultipartUploadsRequest : public GSRequest {
 public:
  explicit GSListMultipartUploadsRequest(const std::string& prefix);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;

  GSListMultipartUploadsResponse response;

 private:
  std::string key_marker_;
  std::string upload_id_marker_;
};
