#pragma once

#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCopyDriveItemResponse : public ODResponse {
 public:
  ODCopyDriveItemResponse() = default;
  explicit ODCopyDriveItemResponse(const HttpServerResponse& response);
  // Where the copy's progress is read ("Location").
  std::string monitor_url;
};

// POST to an item's "copy": the service copies it into a folder of the
// same drive, under a new name when one is given.
class ODCopyDriveItemRequest : public ODRequest {
 public:
  ODCopyDriveItemRequest(const std::string& sourcePath, std::string parentPath,
                         std::string newName);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  std::string BuildBody(const ODCredentials& credentials) const;

  ODCopyDriveItemResponse result;

 private:
  std::string parent_path_;
  std::string new_name_;
};
