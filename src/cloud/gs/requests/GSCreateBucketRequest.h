#pragma once

#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSCreateBucketResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
};

// PUT of the credentials' bucket, made in their project ("x-goog-project-id").
class GSCreateBucketRequest : public GSRequest {
 public:
  GSCreateBucketRequest();
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSCreateBucketResponse response;
};
