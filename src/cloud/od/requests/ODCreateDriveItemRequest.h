#pragma once

#include <cstdint>
#include <string>

#include "cloud/od/requests/ODRequest.h"

class ODCreateDriveItemResponse : public ODResponse {
 public:
  ODCreateDriveItemResponse() = default;
  explicit ODCreateDriveItemResponse(const HttpServerResponse& response);
  std::string etag;
};

// POST of a new child to a folder's children: a folder (entry type 2), which
// fails with 409 when one exists, or an empty file, which replaces one.
class ODCreateDriveItemRequest : public ODRequest {
 public:
  ODCreateDriveItemRequest(const std::string& parentPath, std::string name, int32_t entryType,
                           int64_t mtime, int64_t ctime);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  std::string BuildBody() const;

  ODCreateDriveItemResponse result;

 private:
  std::string name_;
  int32_t entry_type_;
  int64_t mtime_;
  int64_t ctime_;
};
