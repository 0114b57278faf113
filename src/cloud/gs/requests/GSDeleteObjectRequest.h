#pragma once

#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSDeleteObjectResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
};

// DELETE of an object; a 204 without body is success.
class GSDeleteObjectRequest : public GSRequest {
 public:
  explicit GSDeleteObjectRequest(std::string objectPath);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSDeleteObjectResponse response;
};
