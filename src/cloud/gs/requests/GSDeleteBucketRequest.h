#pragma once

#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSDeleteBucketResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
};

// DELETE of the credentials' bucket; the service refuses one that holds objects.
class GSDeleteBucketRequest : public GSRequest {
 public:
  GSDeleteBucketRequest();
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSDeleteBucketResponse response;
};
