#pragma once

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzDeleteContainerResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
};

// The container the credentials name.
class AzDeleteContainerRequest : public AzRequest {
 public:
  AzDeleteContainerRequest();
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzDeleteContainerResponse response;
};
