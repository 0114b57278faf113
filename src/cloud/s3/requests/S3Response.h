#pragma once

#include <string>

#include "cloud/util/CloudResponse.h"
#include "cloud/util/XmlReader.h"

class HttpServerResponse;

// The base of every S3 reply: the exchange's error and HTTP status and the
// Code of an XML error body. Made empty (no error, status 200) before the
// first exchange.
class S3Response : public CloudResponse {
 public:
  S3Response();
  explicit S3Response(const HttpServerResponse& response) : CloudResponse(response) {}
};
