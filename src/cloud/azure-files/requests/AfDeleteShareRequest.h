#pragma once

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfDeleteShareResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;
};

// Delete Share: the share the credentials name (console actions).
class AfDeleteShareRequest : public AfRequest {
 public:
  AfDeleteShareRequest();
  // Credentials without a share are a caller's mistake, reported; the
  // service's answer then decides.
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfDeleteShareResponse result;
};
