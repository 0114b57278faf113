#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/http/HttpRequest.h"
#include "net/http/HttpRequestType.h"
#include "net/util/parsed_url.h"
#include "util/ByteVector.h"

struct AfCredentials;
class HttpHeaderMap;
class HttpServerResponse;

// The base of every Azure Files REST request: the object path below the
// share, an optional byte range, query parameters and own headers.
// BuildHttpRequest addresses it (account host or path form), adds the
// service headers and signs it with the account key (Shared Key) or appends
// the SAS token, afresh for every send, so retries carry a new date and
// signature. URLs shown in logs never hold the account or the token. Driven
// by one connection at a time; no lock.
class AfRequest {
 public:
  static constexpr const char* kServiceVersion = "2019-07-07";

  // The cloud layer's wall clock (CloudUtil::SetWallClock), which
  // "x-ms-date" is read from.
  using WallClock = int64_t (*)();
  // Tests fix the clock; nullptr restores the system's.
  static void SetClock(WallClock clock);
  static int64_t Now();

  explicit AfRequest(std::string objectPath);
  virtual ~AfRequest() = default;
  AfRequest(const AfRequest&) = delete;
  AfRequest& operator=(const AfRequest&) = delete;

  virtual HttpRequest MakeHttpRequest(const AfCredentials& credentials) = 0;
  // Keeps the typed reply; false asks for the next send at once.
  virtual bool ProcessResponse(const HttpServerResponse& response) = 0;
  // Before a further attempt.
  virtual void Reset() {}

  // Appends the pair; the list keeps duplicates (the URL does not).
  void AddQueryParam(const std::string& name, const std::string& value);
  // Removes every pair of that name.
  void RemoveQueryParam(const std::string& name);
  void SetHeader(const std::string& name, const std::string& value);
  void SetHeader(const std::string& name, uint64_t value);
  // An ISO 8601 time with seven fraction digits; -1 gives "now".
  void SetTimeHeader(const std::string& name, int64_t seconds);

  // Display URL and request URL of path (empty: the share itself) with the
  // credentials' endpoint, account, share and SAS token.
  static std::pair<std::string, std::string> BuildUrls(const std::string& objectPath,
                                                       const AfCredentials& credentials);

  // The request of method with body, signed or carrying the token.
  HttpRequest BuildHttpRequest(HttpRequestType method, ByteVector body,
                               const AfCredentials& credentials) const;

  static std::string GetStringToSign(const AfCredentials& credentials, const HttpRequest& request);
  // The "x-ms-" headers as "name:value\n" lines in byte order.
  static std::string GetCanonicalizedHeaders(const HttpHeaderMap& headers);
  // "/" account and the URL path as sent, then "\nname:value" for each query
  // parameter, names lower-cased and decoded, in name order, a later
  // duplicate winning.
  static std::string GetCanonicalizedResource(const std::string& account,
                                              const std::string& urlPath,
                                              const std::vector<parsed_url::QueryParam>& query);

  uint64_t range_offset = 0;
  // 0: no range.
  uint64_t range_length = 0;
  std::string path;
  bool log_exchange = true;
  std::vector<std::pair<std::string, std::string>> query_parameters;
  std::map<std::string, std::string> headers;
};
