#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzGetBlobPropertiesResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  // The reply's Content-Length, also of a failed reply.
  uint64_t size = 0;
  int64_t last_modified = -1;
  std::string etag;
  ByteVector content_md5;
  // The "x-ms-meta-" pairs, names without the prefix, in name order;
  // neither names nor values decoded.
  AzMetadataPairs metadata;
};

// A blob's size, time, tag, digest and metadata (HEAD).
class AzGetBlobPropertiesRequest : public AzRequest {
 public:
  explicit AzGetBlobPropertiesRequest(std::string blobPath);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  // The metadata pairs of a reply's headers; the prefix is matched in any
  // case, as header names are.
  static AzMetadataPairs ReadMetadata(const HttpServerResponse& response);

  AzGetBlobPropertiesResponse response;
};
