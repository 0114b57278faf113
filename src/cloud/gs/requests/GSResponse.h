#pragma once

#include "cloud/util/CloudResponse.h"

class HttpServerResponse;

// The base of every Cloud Storage reply: the exchange's error and HTTP
// status and the Code of an XML error body. Made empty (no error, status
// 200) before the first exchange.
class GSResponse : public CloudResponse {
 public:
  GSResponse();
  explicit GSResponse(const HttpServerResponse& response) : CloudResponse(response) {}
};
