#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/azure/requests/AzBlockInfo.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzPutBlockListResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  int64_t last_modified = -1;
  std::string etag;
};

// Commits uploaded blocks, in the vector's order, as the blob's content.
class AzPutBlockListRequest : public AzRequest {
 public:
  AzPutBlockListRequest(std::string blobPath, std::vector<AzBlockInfo> blockList);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  // The "BlockList" document of "Latest" ids as sent.
  static ByteVector MakeBody(const std::vector<AzBlockInfo>& blocks);

  AzPutBlockListResponse response;
  std::vector<AzBlockInfo> blocks;
};
