#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODGetDriveItemLocationResponse : public ODResponse {
 public:
  ODGetDriveItemLocationResponse() = default;
  explicit ODGetDriveItemLocationResponse(const HttpServerResponse& response);
  // The redirect (302) is the answer asked for, not an error.
  bool IsError() const override;
  // The pre-authenticated download URL of the "Location" header.
  std::string location;
};

// GET of an item's "content", not followed: its 302 names the download URL.
class ODGetDriveItemLocationRequest : public ODRequest {
 public:
  explicit ODGetDriveItemLocationRequest(const std::string& itemPath);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODGetDriveItemLocationResponse result;
};
