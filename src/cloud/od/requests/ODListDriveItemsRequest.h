#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/od/requests/ODRequest.h"
#include "cloud/util/CloudEnumeration.h"

class ODListDriveItemsResponse : public ODResponse {
 public:
  using Item = ODDriveItem;

  ODListDriveItemsResponse() = default;
  explicit ODListDriveItemsResponse(const HttpServerResponse& response);

  // Files and folders of the page, in the answer's order; an element with
  // neither a "file" nor a "folder" member is left out.
  std::vector<Item> items;
  // The "$skiptoken" of the next page; empty on the last.
  std::string continuation;
};

// The children of a folder, page by page: pages of 1 to 5000 items, one
// page a call with the token of the one before; or -1, every page in one
// call (a retry then starts again at the first page), through
// CloudEnumeration.
class ODListDriveItemsRequest : public ODRequest {
 public:
  static constexpr int32_t kMaxPageSize = 5000;

  ODListDriveItemsRequest(const std::string& itemPath, int32_t pageSize,
                          const std::string& continuation);
  HttpRequest MakeHttpRequest(const ODCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override;

  ODListDriveItemsResponse result;

 private:
  int32_t page_size_;
  std::string item_path_;
  CloudEnumeration pages_;
};
