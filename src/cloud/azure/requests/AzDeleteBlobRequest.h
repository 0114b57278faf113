#pragma once

#include <string>

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzDeleteBlobResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
};

class AzDeleteBlobRequest : public AzRequest {
 public:
  explicit AzDeleteBlobRequest(std::string blobPath);
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzDeleteBlobResponse response;
};
