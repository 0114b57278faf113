/*
 * Builds a request's default headers, its log text and its byte ranges. The constructors parse the
 * URL first, since the Host, Authorization and display values are all derived from it. The display
 * text gets its query through the masking function, which hides the values of secret keys.
 */
#include "net/http/HttpRequest.h"

#include <strings.h>

#include <utility>

#include "util/FormatArgs.h"

HttpRequest::HttpRequest(HttpRequestType method, const char* url)
    : HttpRequest(method, std::string(url != nullptr ? url : "")) {}

HttpRequest::HttpRequest(HttpRequestType method, const std::string& url)
    : method_(method), url_(url) {
  AddDefaultHeaders();
}

HttpRequest::HttpRequest(HttpRequestType method, const std::string& url, std::string&& display,
                         bool logIt)
    : method_(method), url_(url), display_(std::move(display)) {
  log = logIt;
  AddDefaultHeaders();
}

void HttpRequest::AddDefaultHeaders() {
  const uint16_t defaultPort = url_.GetScheme() == "https" ? 443 : 80;
  std::string host = url_.GetHost();
  // Appended piece by piece: GCC 12 at -O3 takes ":" + std::to_string(...)
  // for an overlapping copy (-Werror=restrict).
  if (url_.GetPort() != defaultPort) host.append(1, ':').append(std::to_string(url_.GetPort()));
  headers.Set("Host", host);
  if (url_.HasUserInfo()) headers.Set("Authorization", "Basic " + url_.GetEncodedUserInfo());
  // Only an empty display text is filled in, so one given by the caller is kept as it is and is
  // not masked here.
  if (display_.empty()) {
    display_ = url_.GetScheme() + "://" + url_.GetHost();
    if (url_.HasExplicitPort()) display_.append(1, ':').append(std::to_string(url_.GetPort()));
    display_ += url_.GetPath();
    const std::string query = MaskedQuery(url_);
    if (!query.empty()) display_ += "?" + query;
  }
}

std::string HttpRequest::FormatRange(int64_t first, int64_t last) {
  std::string text;
  if (first == -1) return text;
  if (last == -1) {
    FormatString(text, "bytes=%Ld-", first);
  } else {
    // Both ends are inclusive: 0 and 499 give "bytes=0-499", which asks for 500 bytes.
    FormatString(text, "bytes=%Ld-%Ld", first, last);
  }
  return text;
}

void HttpRequest::SetRange(int64_t first, int64_t last) {
  if (first == -1) {
    headers.Remove("Range");
    return;
  }
  headers.Set("Range", FormatRange(first, last));
}

bool HttpRequest::IsSecretQueryKey(const std::string& key) {
  static const char* const kKeys[] = {
      "sig",  "X-Amz-Signature", "X-Amz-Credential", "X-Amz-Security-Token",
      "code", "token",           "access_token",     "uploadId"};
  for (const char* secret : kKeys) {
    // The whole key is compared, ignoring case: "SIG" is secret, "signature" is not.
    if (strcasecmp(key.c_str(), secret) == 0) return true;
  }
  return false;
}

std::string HttpRequest::MaskedQuery(const parsed_url& url) {
  std::string query;
  for (const parsed_url::QueryParam& param : url.GetQueryParams()) {
    if (!query.empty()) query += '&';
    query += param.key;
    // A key without a value stays bare, so "a=1&sig=xyz&flag" becomes "a=1&sig=***&flag".
    if (!param.noValue) query += "=" + (IsSecretQueryKey(param.key) ? "***" : param.value);
  }
  return query;
}
