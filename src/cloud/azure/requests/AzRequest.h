#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/http/HttpRequest.h"
#include "net/http/HttpRequestType.h"
#include "net/util/parsed_url.h"
#include "util/ByteVector.h"

struct AzCredentials;

// User metadata of a blob: name to value, sent as "x-ms-meta-" headers.
using AzMetadataMap = std::unordered_map<std::string, std::string>;
// User metadata as a reply lists it.
using AzMetadataPairs = std::vector<std::pair<std::string, std::string>>;
class HttpHeaderMap;
class HttpServerResponse;

// The base of every Azure Blob REST request: the blob path below the
// container (empty for the container, or the account), an optional byte
// range, query parameters and own headers. BuildHttpRequest addresses it
// (account host or path form), adds the service headers and signs it with
// the account key (Shared Key) or appends the SAS token, afresh for every
// send, so retries carry a new date and signature. URLs shown in logs never
// hold the account or the token. Driven by one connection at a time; no
// lock.
class AzRequest {
 public:
  static constexpr const char* kServiceVersion = "2018-03-28";

  explicit AzRequest(std::string blobPath);
  virtual ~AzRequest() = default;
  AzRequest(const AzRequest&) = delete;
  AzRequest& operator=(const AzRequest&) = delete;

  virtual HttpRequest MakeHttpRequest(const AzCredentials& credentials) = 0;
  // Keeps the typed reply; false asks for the next send at once.
  virtual bool ProcessResponse(const HttpServerResponse& response) = 0;
  // Before a further attempt.
  virtual void Reset() {}

  // Appends the pair; the list keeps duplicates (the URL sends the name
  // once, in its first place, with the last value).
  void AddQueryParam(const std::string& name, const std::string& value);
  // Removes every pair of that name.
  void RemoveQueryParam(const std::string& name);
  void SetHeader(const std::string& name, const std::string& value);
  // One "x-ms-meta-" header per pair.
  void SetMetadataHeaders(const AzMetadataMap& metadata);
  // An RFC 1123 time.
  void SetTimeHeader(const std::string& name, int64_t seconds);

  // Display URL and request URL of path with the credentials' endpoint,
  // account, container and SAS token.
  static std::pair<std::string, std::string> BuildUrls(const std::string& blobPath,
                                                       const AzCredentials& credentials);
  std::pair<std::string, std::string> BuildUrl(const AzCredentials& credentials) const {
    return BuildUrls(path, credentials);
  }

  // The request of method with body, signed or carrying the token.
  HttpRequest BuildHttpRequest(HttpRequestType method, ByteVector body,
                               const AzCredentials& credentials) const;

  static std::string GetStringToSign(const AzCredentials& credentials, const HttpRequest& request);
  static std::string GetCanonicalizedHeaders(const HttpHeaderMap& headers);
  static std::string GetCanonicalizedResource(const AzCredentials& credentials,
                                              const std::string& urlPath,
                                              const std::vector<parsed_url::QueryParam>& query);

  int64_t range_offset = 0;
  // 0: no Range header.
  int64_t range_length = 0;
  std::string path;
  bool log_exchange = true;
  std::vector<std::pair<std::string, std::string>> query;
  std::map<std::string, std::string> headers;
};
