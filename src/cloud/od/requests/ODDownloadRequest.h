#pragma once

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODDownloadResponse : public ODResponse {
 public:
  ODDownloadResponse() = default;
  explicit ODDownloadResponse(const HttpServerResponse& response);
  // The reply's body; empty on an error.
  ByteVector data;
};

// A ranged GET of an item's pre-authenticated download URL.
class ODDownloadRequest : public ODPreAuthRequest {
 public:
  ODDownloadRequest(const std::string& url, int64_t offset, int64_t length);
  HttpRequest MakePreAuthHttpRequest() override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODDownloadResponse result;
};
