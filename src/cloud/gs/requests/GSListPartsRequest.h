#pragma once

#include <string>
#include <vector>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"
#include "cloud/gs/requests/GSUploadPart.h"

class GSListPartsResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  // Every page's parts in order; the ETags as listed (quotes kept).
  std::vector<GSUploadPart> parts;
};

// GET of the parts an upload holds, every page in one request. A truncated
// page without a marker past the last one fails instead of asking for the
// same page again.
class GSListPartsRequest : public GSRequest {
 public:
  GSListPartsRequest(std::string objectPath, const std::string& uploadId);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;
  // Back to the first page with an empty list.
  void Reset() override;

  GSListPartsResponse response;

 private:
  std::string marker_;
};
