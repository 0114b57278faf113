#pragma once

#include "cloud/util/CloudResponse.h"

class HttpServerResponse;

// The base of every Azure Files reply: the exchange's error, HTTP status and
// the service's error Code. Made empty (no error, status 200) before the
// first exchange.
class AfResponse : public CloudResponse {
 public:
  AfResponse();
  explicit AfResponse(const HttpServerResponse& response) : CloudResponse(response) {}
};
