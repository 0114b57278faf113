#pragma once

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCreateUploadSessionResponse : public ODResponse {
 public:
  ODCreateUploadSessionResponse() = default;
  explicit ODCreateUploadSessionResponse(const HttpServerResponse& response);
  std::string upload_url;
  // Seconds since 1970; -1 when none.
  int64_t expiration = -1;
};

// POST to an item's "createUploadSession": an upload URL that replaces the
// item once its last range arrives.
class ODCreateUploadSessionRequest : public ODRequest {
 public:
  explicit ODCreateUploadSessionRequest(const std::string& itemPath);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  static std::string BuildBody();

  ODCreateUploadSessionResponse result;
};
