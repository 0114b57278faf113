#pragma once

#include "cloud/azure/requests/AzRequest.h"
#include "cloud/azure/requests/AzResponse.h"

class AzCreateContainerResponse : public AzResponse {
 public:
  using AzResponse::AzResponse;
};

// The container the credentials name.
class AzCreateContainerRequest : public AzRequest {
 public:
  AzCreateContainerRequest();
  HttpRequest MakeHttpRequest(const AzCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  AzCreateContainerResponse response;
};
