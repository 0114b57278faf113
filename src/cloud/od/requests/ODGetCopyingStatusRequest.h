#pragma once

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

// The states of a service-side copy, as "status" names them.
enum class ODCopyingStatus : int32_t {
  kNotStarted = 0,
  kInProgress = 1,
  kCompleted = 2,
  kFailed = 3,
  kCancelled = 4,
  kWaiting = 5,
  kCancelPending = 6,
};

class ODGetCopyingStatusResponse : public ODResponse {
 public:
  ODGetCopyingStatusResponse() = default;
  explicit ODGetCopyingStatusResponse(const HttpServerResponse& response);
  // Whole percent.
  uint8_t progress = 0;
  ODCopyingStatus status = ODCopyingStatus::kNotStarted;
  // The service's own text, for the error of a failed copy.
  std::string status_text;
};

// GET of a copy's monitor URL.
class ODGetCopyingStatusRequest : public ODPreAuthRequest {
 public:
  explicit ODGetCopyingStatusRequest(const std::string& url) : ODPreAuthRequest(url) {}
  HttpRequest MakePreAuthHttpRequest() override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODGetCopyingStatusResponse result;
};
