#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cloud/od/requests/ODRequest.h"

class ODGetUploadSessionStatusResponse : public ODResponse {
 public:
  // (first byte expected, last byte; 0 when the text gives none).
  using Range = std::pair<uint64_t, uint64_t>;

  ODGetUploadSessionStatusResponse() = default;
  explicit ODGetUploadSessionStatusResponse(const HttpServerResponse& response);
  // One "nextExpectedRanges" text: "start-end", "start-" or "start".
  static Range ParseRange(const std::string& text);

  int64_t expiration = -1;
  std::vector<Range> next_expected_ranges;
};

// GET of an upload URL: what the service still expects of the session.
class ODGetUploadSessionStatusRequest : public ODPreAuthRequest {
 public:
  explicit ODGetUploadSessionStatusRequest(const std::string& url) : ODPreAuthRequest(url) {}
  HttpRequest MakePreAuthHttpRequest() override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODGetUploadSessionStatusResponse result;
};
