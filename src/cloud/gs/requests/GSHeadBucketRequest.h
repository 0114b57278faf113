#pragma once

#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSHeadBucketResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
};

// HEAD of the credentials' bucket: it exists and the key may reach it.
class GSHeadBucketRequest : public GSRequest {
 public:
  GSHeadBucketRequest();
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSHeadBucketResponse response;
};
