#include "cloud/util/AzureSharedKey.h"

#include <array>
#include <map>
#include <string_view>

#include "cloud/util/AzureAccountCredentials.h"
#include "cloud/util/CloudUtil.h"
#include "crypto/Secrets.h"
#include "net/http/HttpHeaderMap.h"
#include "net/http/HttpRequest.h"
#include "util/Base64.h"
#include "util/UrlUtil.h"

namespace {

// The standard headers of the string to sign, in its order.
constexpr std::array<const char*, 11> kStandardHeaders = {
    "Content-Encoding", "Content-Language", "Content-Length",    "Content-MD5",
    "Content-Type",     "Date",             "If-Modified-Since", "If-Match",
    "If-None-Match",    "If-Unmodified-Since", "Range"};

std::string Lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

namespace AzureSharedKey {

std::pair<std::string, std::string> BuildUrls(const AzureAccountCredentials& credentials,
                                              const char* publicEndpoint,
                                              const std::string& path) {
  std::string display;
  std::string url;
  if (credentials.endpoint == publicEndpoint) {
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
  if (!path.empty()) {
    // "/" too: the whole path is one encoded segment, as the services expect.
    const std::string encoded = UrlEncode(path);
    url += encoded;
    display += encoded;
  }
  if (credentials.auth_type == AzureAccountCredentials::kAuthSasToken) {
    // Azure's own tools print a SAS with or without its "?".
    const std::string& sas = credentials.sas_token.Text();
    if (sas.empty() || sas.front() != '?') url += '?';
    url += sas;
    display += "?secret";
  }
  return {std::move(display), std::move(url)};
}

std::string StandardLines(const HttpRequest& request) {
  std::string out = HttpRequestTypeName(request.GetMethod());
  out += '\n';
  const bool emptyBody = request.GetBody().empty();
  for (const char* name : kStandardHeaders) {
    const std::string* value = request.headers.Find(name);
    if (value != nullptr && !(emptyBody && std::string_view(name) == "Content-Length")) {
      out += *value;
    }
    out += '\n';
  }
  return out;
}

std::string CanonicalizedHeaders(const HttpHeaderMap& headers) {
  std::map<std::string, std::string> sorted;
  for (const auto& [name, value] : headers.Fields()) {
    std::string lowered = Lowered(name);
    if (lowered.size() < 5 || lowered.compare(0, 5, "x-ms-") != 0) continue;
    sorted[std::move(lowered)] = value;
  }
  std::string out;
  for (const auto& [name, value] : sorted) {
    out += name;
    out += ':';
    out += value;
    out += '\n';
  }
  return out;
}

std::string CanonicalizedResource(const std::string& account, const std::string& urlPath,
                                  const std::vector<parsed_url::QueryParam>& query) {
  std::string out = "/" + account + urlPath;
  std::map<std::string, std::string> sorted;
  for (const parsed_url::QueryParam& param : query) {
    sorted[UrlDecode(Lowered(param.key))] = UrlDecode(param.value);
  }
  for (const auto& [name, value] : sorted) {
    out += '\n';
    out += name;
    out += ':';
    out += value;
  }
  return out;
}

std::string Authorization(const AzureAccountCredentials& credentials,
                          const std::string& stringToSign) {
  ByteVector key = DecodeBase64(credentials.key.Text());
  const ByteVector signature =
      CloudUtil::HmacSha256(key, ByteVector(stringToSign.data(), stringToSign.size()));
  Secrets::WipeMemory(key.data(), key.size());
  return "SharedKey " + credentials.account + ":" + Base64EncodeString(signature);
}

}  // namespace AzureSharedKey
