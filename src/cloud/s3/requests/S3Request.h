#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http/HttpRequest.h"
#include "net/http/HttpRequestType.h"
#include "util/ByteVector.h"

struct S3Credentials;
class HttpServerResponse;

// The base of every S3 REST request: the object path, an optional byte
// range, query parameters and own headers. BuildHttpRequest addresses it
// (virtual-hosted, regional or path style), adds the S3 headers and signs it
// afresh for every send, so retries and pages carry a new time and
// signature. Held by shared pointer and driven by one CloudConnection at a
// time; no lock.
class S3Request {
 public:
  // The cloud layer's wall clock (CloudUtil::SetWallClock), which the
  // request time is read from.
  using WallClock = int64_t (*)();
  // Tests fix the clock; nullptr restores the system's.
  static void SetClock(WallClock clock);
  static int64_t Now();

  explicit S3Request(std::string objectPath);
  virtual ~S3Request() = default;
  S3Request(const S3Request&) = delete;
  S3Request& operator=(const S3Request&) = delete;

  virtual HttpRequest MakeHttpRequest(const S3Credentials& credentials) = 0;
  // Keeps the typed reply; false asks for the next page at once.
  virtual bool ProcessResponse(const HttpServerResponse& response) = 0;
  // Before a further attempt.
  virtual void Reset() {}

  void SetHeader(const std::string& name, const std::string& value);
  // Appends the pair and keeps the list ordered by key (byte order; equal
  // keys keep their order).
  void AddQueryParameter(const std::string& key, const std::string& value);
  void RemoveQueryParameter(const std::string& key);

  // The signed request of method with body for the credentials.
  HttpRequest BuildHttpRequest(HttpRequestType method, ByteVector body,
                               const S3Credentials& credentials) const;
  // The same with a body that the request shares with its holder: a body
  // kept for the next attempt goes out of its one buffer every time.
  HttpRequest BuildHttpRequest(HttpRequestType method, std::shared_ptr<const ByteVector> body,
                               const S3Credentials& credentials) const;

  // The URL of a request for path (empty: the bucket or the service) with
  // the credentials' endpoint, region and bucket, without query.
  static std::string BuildUrl(const S3Credentials& credentials, const std::string& objectPath);

  int64_t range_start = 0;
  // 0: no range.
  int64_t range_length = 0;
  std::string path;
  bool keep_alive = true;
  std::vector<std::pair<std::string, std::string>> query_parameters;
  std::map<std::string, std::string> headers;
};
