#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODDeleteDriveItemResponse : public ODResponse {
 public:
  using ODResponse::ODResponse;
};

// DELETE of a path-addressed item (a folder with everything in it).
class ODDeleteDriveItemRequest : public ODRequest {
 public:
  explicit ODDeleteDriveItemRequest(const std::string& itemPath)
      : ODRequest(itemPath, std::string()) {}
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODDeleteDriveItemResponse result;
};
