#pragma once

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODSetDriveItemMetadataResponse : public ODResponse {
 public:
  ODSetDriveItemMetadataResponse() = default;
  explicit ODSetDriveItemMetadataResponse(const HttpServerResponse& response);
  ODDriveItem item;
};

// PATCH of an item's "fileSystemInfo" times; -1 leaves a time unchanged.
class ODSetDriveItemMetadataRequest : public ODRequest {
 public:
  ODSetDriveItemMetadataRequest(const std::string& itemPath, int64_t mtime, int64_t ctime);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  std::string BuildBody() const;

  ODSetDriveItemMetadataResponse result;

 private:
  int64_t mtime_;
  int64_t ctime_;
};
