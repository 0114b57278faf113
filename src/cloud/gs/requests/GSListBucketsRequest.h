#pragma once

#include <string>
#include <vector>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"

class GSListBucketsResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  std::vector<std::string> buckets;
};

// GET of the service root: the buckets the key pair sees. Sent with
// credentials that name no bucket.
class GSListBucketsRequest : public GSRequest {
 public:
  GSListBucketsRequest() : GSRequest(std::string()) {}
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  void Reset() override { response = GSListBucketsResponse(); }

  GSListBucketsResponse response;
};
