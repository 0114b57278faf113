#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzBlockInfo.h"
#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

// After a success, the block's record for the block list: id and size
// copied from the request, the digest from the reply.
class AzPutBlockResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  AzBlockInfo Block() const { return AzBlockInfo{block_id, content_md5, size}; }

  ByteVector block_id;
  ByteVector content_md5;
  uint64_t size = 0;
};

// One uncommitted block of a blob written in parts.
class AzPutBlockRequest : public AzRequest {
 public:
  AzPutBlockRequest(std::string blobPath, const ByteVector& blockId, ByteVector content);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzPutBlockResponse response;
  ByteVector data;
  ByteVector block_id;
  uint64_t size;
};
