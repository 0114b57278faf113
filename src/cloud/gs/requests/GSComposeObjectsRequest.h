#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSComposeObjectsResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  // As sent, quotes kept.
  std::string etag;
  int64_t component_count = 0;
};

// PUT "?compose": the destination made of up to 32 objects of the bucket,
// in the given order.
class GSComposeObjectsRequest : public GSRequest {
 public:
  static constexpr size_t kMaxComponents = 32;

  GSComposeObjectsRequest(std::string destination, std::vector<std::string> components);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSComposeObjectsResponse response;
  std::vector<std::string> component_names;
};
