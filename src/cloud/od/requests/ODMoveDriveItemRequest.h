#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODMoveDriveItemResponse : public ODResponse {
 public:
  using ODResponse::ODResponse;
};

// PATCH of an item with its new name and/or parent folder in the same
// drive ("/" for the drive root); one of them must be given.
class ODMoveDriveItemRequest : public ODRequest {
 public:
  ODMoveDriveItemRequest(const std::string& sourcePath, std::string parentPath,
                         std::string newName);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  std::string BuildBody(const ODCredentials& credentials) const;

  ODMoveDriveItemResponse result;

 private:
  std::string parent_path_;
  std::string new_name_;
};
