#pragma once

#include <string>
#include <vector>

#include "cloud/azure/requests/AzBlockInfo.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

namespace rapidxml {
class xml_node;
}

// Both lists in the reply's order; empty after a failure.
class AzGetBlockListResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  std::vector<AzBlock> committed;
  std::vector<AzBlock> uncommitted;
};

// The committed and uncommitted blocks of a block blob. A reply that does
// not parse, lacks its "BlockList", or holds a Block without Name or Size
// fails: a resuming upload must not trust a half-read list.
class AzGetBlockListRequest : public AzRequest {
 public:
  AzGetBlockListRequest(std::string blobPath, AzBlockListType type);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  // The "Block" children of list (none: an empty list), ids decoded (empty
  // when not Base64), sizes read as C numbers with base 0 (0 when they do
  // not read); false when a Block lacks its Name or Size.
  static bool ParseBlocks(rapidxml::xml_node* list, std::vector<AzBlock>& out);

  AzGetBlockListResponse response;
};
