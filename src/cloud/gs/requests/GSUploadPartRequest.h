#pragma once

#include <cstdint>
#include <string>

#include "cloud/gs/requests/GSRequest.h"
#include "cloud/gs/requests/GSResponse.h"
#include "cloud/gs/requests/GSUploadPart.h"

class GSUploadPartResponse : public GSResponse {
 public:
  using GSResponse::GSResponse;
  GSUploadPart part;
};

// PUT of one part (1 to 10000) of a multipart upload. Keeps its bytes and
// sends a copy with every attempt.
class GSUploadPartRequest : public GSRequest {
 public:
  GSUploadPartRequest(std::string objectPath, uint64_t partNumber, const std::string& uploadId,
                      ByteVector partBody);
  HttpRequest MakeHttpRequest(const GSCredentials& credentials) override;
  bool ProcessResponse(const HttpServerResponse& response) override;

  GSUploadPartResponse response;
  ByteVector body;
  uint64_t part_number;
};
