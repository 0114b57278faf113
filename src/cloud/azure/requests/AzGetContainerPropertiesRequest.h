#pragma once

#include <cstdint>
#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzGetContainerPropertiesResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
  std::string server;
  std::string version;
  std::string etag;
  int64_t last_modified = -1;
};

// Whether the credentials' container exists, with its properties; a HEAD,
// so a failure carries its status alone.
class AzGetContainerPropertiesRequest : public AzRequest {
 public:
  explicit AzGetContainerPropertiesRequest(std::string blobPath = std::string());
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzGetContainerPropertiesResponse response;
};
