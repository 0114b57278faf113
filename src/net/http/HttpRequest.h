#pragma once

#include <cstdint>
#include <string>

#include "net/http/HttpOutgoingMessage.h"
#include "net/http/HttpRequestType.h"
#include "net/util/parsed_url.h"

// An outgoing request: its method, its parsed URL and the text that names it
// in log lines. Every constructor adds "Host" (the port only when it is not
// the scheme's default) and, for a URL with user information, Basic
// authorisation; the display text never holds the user information. Plain
// value, moved into the client that sends it.
class HttpRequest : public HttpOutgoingMessage {
 public:
  HttpRequest(HttpRequestType method, const char* url);
  HttpRequest(HttpRequestType method, const std::string& url);
  // The cloud back-ends' form: their own display text and log switch.
  HttpRequest(HttpRequestType method, const std::string& url, std::string&& display, bool log);
  HttpRequest(HttpRequest&&) = default;
  HttpRequest& operator=(HttpRequest&&) = default;

  // Query parameters whose values are signatures, credentials, codes or
  // the id of a multipart upload: log lines show them as "***".
  static bool IsSecretQueryKey(const std::string& key);
  // The query as log lines show it.
  static std::string MaskedQuery(const parsed_url& url);

  // "bytes=first-" or "bytes=first-last"; empty when first is -1.
  static std::string FormatRange(int64_t first, int64_t last);
  // Sets "Range", or removes it when first is -1.
  void SetRange(int64_t first, int64_t last);

  HttpRequestType GetMethod() const { return method_; }
  const parsed_url& GetUrl() const { return url_; }
  bool IsHttps() const { return url_.IsHttps(); }
  const std::string& GetHost() const { return url_.GetHost(); }
  const std::string& GetDisplay() const { return display_; }
  // The requests a caller ends together (HttpConnectionPool::EndRequests);
  // empty for none.
  void SetGroup(std::string group) { group_ = std::move(group); }
  const std::string& GetGroup() const { return group_; }
  // The largest response body taken for this request where that is below
  // the connection's own limit; 0 keeps the connection's.
  void SetResponseBodyLimit(uint64_t limit) { responseBodyLimit_ = limit; }
  uint64_t GetResponseBodyLimit() const { return responseBodyLimit_; }
  // The largest body taken of an answer whose status is outside 200-299
  // (its code and message are all that is read of it); 0 for no own limit.
  void SetErrorBodyLimit(uint64_t limit) { errorBodyLimit_ = limit; }
  uint64_t GetErrorBodyLimit() const { return errorBodyLimit_; }

 private:
  void AddDefaultHeaders();

  HttpRequestType method_;
  parsed_url url_;
  std::string display_;
  std::string group_;
  uint64_t responseBodyLimit_ = 0;
  uint64_t errorBodyLimit_ = 0;
};
