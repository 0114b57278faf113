#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCancelUploadSessionResponse : public ODResponse {
 public:
  using ODResponse::ODResponse;
};

// DELETE of an upload URL: the session is given up.
class ODCancelUploadSessionRequest : public ODPreAuthRequest {
 public:
  explicit ODCancelUploadSessionRequest(const std::string& url) : ODPreAuthRequest(url) {}
  HttpRequest MakePreAuthHttpRequest() override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODCancelUploadSessionResponse result;
};
