#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODPutDriveItemResponse : public ODResponse {
 public:
  ODPutDriveItemResponse() = default;
  explicit ODPutDriveItemResponse(const HttpServerResponse& response);
  ODDriveItem item;
};

// PUT of a file's whole content to its "content", replacing what is there.
class ODPutDriveItemRequest : public ODRequest {
 public:
  ODPutDriveItemRequest(const std::string& itemPath, ByteVector&& content);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  ODPutDriveItemResponse result;

 private:
  ByteVector content_;
};
