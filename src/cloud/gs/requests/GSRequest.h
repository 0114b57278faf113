#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/http/HttpRequest.h"
#include "net/http/HttpRequestType.h"
#include "util/ByteVector.h"

struct GSCredentials;
class HttpServerResponse;

// The base of every Cloud Storage XML request: the object key, an optional
// byte range, query pairs and own headers. BuildHttpRequest addresses the
// bucket as a sub-domain of the endpoint, adds the "x-goog-" (or "x-amz-")
// headers and signs with the HMAC key pair afresh for every send, so
// retries and pages carry a new date and signature. Held by shared pointer
// and driven by one connection at a time; no lock.
class GSRequest {
 public:
  static constexpr const char* kRegion = "nowhere-1";
  static constexpr const char* kGoogPrefix = "x-goog-";
  static constexpr const char* kAmzPrefix = "x-amz-";

  explicit GSRequest(std::string objectPath);
  virtual ~GSRequest() = default;
  GSRequest(const GSRequest&) = delete;
  GSRequest& operator=(const GSRequest&) = delete;

  virtual HttpRequest MakeHttpRequest(const GSCredentials& credentials) = 0;
  // Keeps the typed reply in the request's response; false asks for the
  // same request again at once (the next page).
  virtual bool ProcessResponse(const HttpServerResponse& response) = 0;
  // Before a further attempt after a retryable failure.
  virtual void Reset() {}

  // Appends the pair and keeps the list ordered by name (byte order).
  void AddQueryParam(const std::string& name, const std::string& value);
  // Every pair of that name.
  void RemoveQueryParam(const std::string& name);
  void SetHeader(const std::string& name, const std::string& value);

  // The signed request of method with body for the credentials; the date
  // is read from the cloud layer's wall clock now.
  HttpRequest BuildHttpRequest(HttpRequestType method, ByteVector body,
                               const GSCredentials& credentials) const;
  // Without query: "proto://bucket.endpoint/key", or path style
  // "proto://endpoint/key" when the credentials name no bucket.
  static std::string BuildUrl(const GSCredentials& credentials, const std::string& objectPath);

  int64_t range_offset = 0;
  // 0: no Range header.
  int64_t range_length = 0;
  std::string path;
  bool log_exchange = true;
  std::string header_prefix = kGoogPrefix;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;
};
