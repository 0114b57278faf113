#include "cloud/azure/requests/AzRequest.h"

#include <algorithm>
#include <utility>

#include "cloud/azure/AzCredentials.h"
#include "cloud/util/AzureSharedKey.h"
#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"
#include "net/http/HttpHeaderMap.h"
#include "util/posix/Timestamp.h"

AzRequest::AzRequest(std::string blobPath) : path(std::move(blobPath)) {}

void AzRequest::AddQueryParam(const std::string& name, const std::string& value) {
  query.emplace_back(name, value);
}

void AzRequest::RemoveQueryParam(const std::string& name) {
  std::erase_if(query, [&name](const auto& pair) { return pair.first == name; });
}

void AzRequest::SetHeader(const std::string& name, const std::string& value) {
  headers[name] = value;
}

void AzRequest::SetMetadataHeaders(const AzMetadataMap& metadata) {
  for (const auto& [name, value] : metadata) SetHeader("x-ms-meta-" + name, value);
}

void AzRequest::SetTimeHeader(const std::string& name, int64_t seconds) {
  SetHeader(name, Timestamp::Format(seconds, Timestamp::FormatKind::kHttpDate));
}

std::pair<std::string, std::string> AzRequest::BuildUrls(const std::string& blobPath,
                                                         const AzCredentials& credentials) {
  return AzureSharedKey::BuildUrls(credentials, CloudEndpoints::kAzureBlob, blobPath);
}

HttpRequest AzRequest::BuildHttpRequest(HttpRequestType method, ByteVector body,
                                        const AzCredentials& credentials) const {
  auto [display, text] = BuildUrls(path, credentials);
  // A name already in the URL keeps its place and takes the later value.
  parsed_url url(std::move(text));
  for (const auto& [name, value] : query) {
    if (!name.empty()) url.AddQueryParam(name, value, true);
  }
  HttpRequest request(method, url.ToString(), std::move(display), log_exchange);

  // Read now, not from a cached second: a request built after a long wait
  // would carry a stale date, which the service refuses past 15 minutes.
  request.headers.Set("x-ms-date",
                      Timestamp::Format(CloudUtil::WallNow(), Timestamp::FormatKind::kHttpDate));
  request.headers.Set("x-ms-version", kServiceVersion);
  request.headers.Set("Content-Length", std::to_string(body.size()));
  for (const auto& [name, value] : headers) request.headers.Set(name, value);
  if (!body.empty()) request.SetBody(std::move(body), HttpContentType::OCTET_STREAM);
  if (range_length != 0) request.SetRange(range_offset, range_offset + range_length - 1);

  if (credentials.auth_type == AzCredentials::kAuthAccountKey) {
    request.headers.Set("Authorization", AzureSharedKey::Authorization(
                                             credentials, GetStringToSign(credentials, request)));
  }
  return request;
}

std::string AzRequest::GetStringToSign(const AzCredentials& credentials,
                                       const HttpRequest& request) {
  std::string out = AzureSharedKey::StandardLines(request);
  out += GetCanonicalizedHeaders(request.headers);
  out += GetCanonicalizedResource(credentials, request.GetUrl().GetPath(),
                                  request.GetUrl().GetQueryParams());
  return out;
}

std::string AzRequest::GetCanonicalizedHeaders(const HttpHeaderMap& fields) {
  return AzureSharedKey::CanonicalizedHeaders(fields);
}

std::string AzRequest::GetCanonicalizedResource(const AzCredentials& credentials,
                                                const std::string& urlPath,
                                                const std::vector<parsed_url::QueryParam>& query) {
  return AzureSharedKey::CanonicalizedResource(credentials.account, urlPath, query);
}
