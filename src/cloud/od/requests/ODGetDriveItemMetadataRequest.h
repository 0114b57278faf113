#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODGetDriveItemMetadataResponse : public ODResponse {
 public:
  ODGetDriveItemMetadataResponse() = default;
  explicit ODGetDriveItemMetadataResponse(const HttpServerResponse& response);
  // Read only after a reply without error.
  ODDriveItem item;
};

// GET of a path-addressed item with the six members the agent reads.
class ODGetDriveItemMetadataRequest : public ODRequest {
 public:
  explicit ODGetDriveItemMetadataRequest(const std::string& itemPath);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODGetDriveItemMetadataResponse result;
};
