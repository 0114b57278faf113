#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cloud/azure-files/requests/AfRequest.h"
#include "cloud/azure-files/requests/AfResponse.h"

class AfListRangesResponse : public AfResponse {
 public:
  using AfResponse::AfResponse;

  struct Range {
    uint64_t offset = 0;
    uint64_t length = 0;
  };
  std::vector<Range> ranges;
};

// List Ranges: the written ranges of a file, within length bytes at offset
// (0: the whole file).
class AfListRangesRequest : public AfRequest {
 public:
  AfListRangesRequest(std::string objectPath, uint64_t offset, uint64_t length);
  HttpRequest MakeHttpRequest(const AfCredentials& credentials) override;
  // A range whose End lies below its Start is no range: skipped.
  bool ProcessResponse(const HttpServerResponse& response) override;

  AfListRangesResponse result;
};
