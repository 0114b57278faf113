#include "cloud/azure-files/requests/AfRequest.h"

#include <algorithm>
#include <utility>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/util/AzureSharedKey.h"
#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"
#include "net/http/HttpHeaderMap.h"
#include "util/posix/Timestamp.h"

void AfRequest::SetClock(WallClock clock) {
  CloudUtil::SetWallClock(clock);
}

int64_t AfRequest::Now() {
  return CloudUtil::WallNow();
}

AfRequest::AfRequest(std::string objectPath) : path(std::move(objectPath)) {}

void AfRequest::AddQueryParam(const std::string& name, const std::string& value) {
  query_parameters.emplace_back(name, value);
}

void AfRequest::RemoveQueryParam(const std::string& name) {
  std::erase_if(query_parameters, [&name](const auto& pair) { return pair.first == name; });
}

void AfRequest::SetHeader(const std::string& name, const std::string& value) {
  headers[name] = value;
}

void AfRequest::SetHeader(const std::string& name, uint64_t value) {
  headers[name] = std::to_string(value);
}

void AfRequest::SetTimeHeader(const std::string& name, int64_t seconds) {
  headers[name] = seconds == -1 ? std::string("now")
                                : Timestamp::Format(seconds, Timestamp::FormatKind::kIso8601);
}

std::pair<std::string, std::string> AfRequest::BuildUrls(const std::string& objectPath,
                                                         const AfCredentials& credentials) {
  return AzureSharedKey::BuildUrls(credentials, CloudEndpoints::kAzureFiles, objectPath);
}

HttpRequest AfRequest::BuildHttpRequest(HttpRequestType method, ByteVector body,
                                        const AfCredentials& credentials) const {
  auto [display, text] = BuildUrls(path, credentials);
  // A name already in the URL keeps its place and takes the later value.
  parsed_url url(std::move(text));
  for (const auto& [name, value] : query_parameters) url.AddQueryParam(name, value, true);
  HttpRequest request(method, url.ToString(), std::move(display), log_exchange);

  // Read now, not from a cached second: a request built after a long wait
  // would carry a stale date, which the service refuses past 15 minutes.
  request.headers.Set("x-ms-date", Timestamp::Format(Now(), Timestamp::FormatKind::kHttpDate));
  request.headers.Set("x-ms-version", kServiceVersion);
  request.headers.Set("Content-Length", std::to_string(body.size()));
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  if (!body.empty()) request.SetBody(std::move(body), HttpContentType::OCTET_STREAM);
  if (range_length != 0) {
    request.SetRange(static_cast<int64_t>(range_offset),
                     static_cast<int64_t>(range_offset + range_length - 1));
  }

  if (credentials.auth_type == AfCredentials::kAuthAccountKey) {
    request.headers.Set("Authorization", AzureSharedKey::Authorization(
                                             credentials, GetStringToSign(credentials, request)));
  }
  return request;
}

std::string AfRequest::GetStringToSign(const AfCredentials& credentials,
                                       const HttpRequest& request) {
  std::string out = AzureSharedKey::StandardLines(request);
  out += GetCanonicalizedHeaders(request.headers);
  out += GetCanonicalizedResource(credentials.account, request.GetUrl().GetPath(),
                                  request.GetUrl().GetQueryParams());
  return out;
}

std::string AfRequest::GetCanonicalizedHeaders(const HttpHeaderMap& fields) {
  // The service's rule, as the Blob requests sign: names lower-cased, in
  // order of name (sorting whole lines put "x-ms-meta-a-b" before
  // "x-ms-meta-a1" the wrong way round, and left out names with capitals).
  return AzureSharedKey::CanonicalizedHeaders(fields);
}

std::string AfRequest::GetCanonicalizedResource(const std::string& account,
                                                const std::string& urlPath,
                                                const std::vector<parsed_url::QueryParam>& query) {
  return AzureSharedKey::CanonicalizedResource(account, urlPath, query);
}
