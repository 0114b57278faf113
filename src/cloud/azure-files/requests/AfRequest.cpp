#include "cloud/azure-files/requests/AfRequest.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "cloud/azure-files/AfCredentials.h"
#include "cloud/util/CloudEndpoints.h"
#include "cloud/util/CloudUtil.h"
#include "crypto/Secrets.h"
#include "net/http/HttpHeaderMap.h"
#include "util/Base64.h"
#include "util/UrlUtil.h"
#include "util/posix/Timestamp.h"

namespace {

// The standard headers of the Shared Key string to sign, in its order.
const std::array<const char*, 11>& StandardHeaders() {
  static const std::array<const char*, 11> kNames = {"Content-Encoding",
                                                     "Content-Language",
                                                     "Content-Length",
                                                     "Content-MD5",
                                                     "Content-Type",
                                                     "Date",
                                                     "If-Modified-Since",
                                                     "If-Match",
                                                     "If-None-Match",
                                                     "If-Unmodified-Since",
                                                     "Range"};
  return kNames;
}

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

}  // namespace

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
  std::string display;
  std::string url;
  if (credentials.endpoint == CloudEndpoints::kAzureFiles) {
    url = credentials.proto + "://" + credentials.account + "." + credentials.endpoint + "/";
    display = credentials.proto + "://secret." + credentials.endpoint + "/";
  } else {
    url = credentials.proto + "://" + credentials.endpoint + "/" + credentials.account + "/";
    display = credentials.proto + "://" + credentials.endpoint + "/secret/";
  }
  if (!credentials.container.empty()) {
    url += credentials.container + "/";
    display += credentials.container + "/";
  }
  if (!objectPath.empty()) {
    // "/" too: the whole path is one encoded segment, as the service expects.
    const std::string encoded = UrlEncode(objectPath);
    url += encoded;
    display += encoded;
  }
  if (credentials.auth_type == AfCredentials::kAuthSasToken) {
    url += credentials.sas_token.Text();
    display += "?secret";
  }
  return {std::move(display), std::move(url)};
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
    const std::string toSign = GetStringToSign(credentials, request);
    ByteVector key = DecodeBase64(credentials.key.Text());
    const ByteVector signature = CloudUtil::HmacSha256(key, Bytes(toSign));
    Secrets::WipeMemory(key.data(), key.size());
    request.headers.Set("Authorization",
                        "SharedKey " + credentials.account + ":" + Base64EncodeString(signature));
  }
  return request;
}

std::string AfRequest::GetStringToSign(const AfCredentials& credentials,
                                       const HttpRequest& request) {
  std::string out = HttpRequestTypeName(request.GetMethod());
  out += '\n';
  const bool emptyBody = request.GetBody().empty();
  for (const char* name : StandardHeaders()) {
    const std::string* value = request.headers.Find(name);
    if (value != nullptr && !(emptyBody && std::string_view(name) == "Content-Length")) {
      out += *value;
    }
    out += '\n';
  }
  out += GetCanonicalizedHeaders(request.headers);
  out += GetCanonicalizedResource(credentials.account, request.GetUrl().GetPath(),
                                  request.GetUrl().GetQueryParams());
  return out;
}

std::string AfRequest::GetCanonicalizedHeaders(const HttpHeaderMap& fields) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : fields.Fields()) {
    if (name.size() < 5 || name.compare(0, 5, "x-ms-") != 0) continue;
    lines.push_back(name + ":" + value + "\n");
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

std::string AfRequest::GetCanonicalizedResource(const std::string& account,
                                                const std::string& urlPath,
                                                const std::vector<parsed_url::QueryParam>& query) {
  std::string out = "/" + account + urlPath;
  std::map<std::string, std::string> sorted;
  for (const parsed_url::QueryParam& param : query) {
    std::string name = param.key;
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    sorted[UrlDecode(name)] = UrlDecode(param.value);
  }
  for (const auto& [name, value] : sorted) {
    out += '\n';
    out += name;
    out += ':';
    out += value;
  }
  return out;
}
