#include "cloud/od/requests/ODRequest.h"

#include <algorithm>
#include <string_view>

#include "cloud/od/ODCredentials.h"
#include "cloud/util/CloudMetadata.h"
#include "cloud/util/CloudUtil.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/util/parsed_url.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/ParseBounds.h"
#include "util/UrlUtil.h"
#include "util/posix/Timestamp.h"

ODResponse::ODResponse() : CloudResponse(HttpServerResponse(200, std::string())) {}

namespace ODJson {

BencEntity ParseObject(const std::string& text) {
  BencJson::Parser parser(0, ParseBounds::kCloudReply.treeBytes);
  if (!parser.ParseText(text.data(), text.size())) return BencEntity(BENC_DICT);
  BencVector& root = parser.Root().GetVectorUnchecked();
  if (root.empty() || !root.front().IsDict()) return BencEntity(BENC_DICT);
  return std::move(root.front());
}

BencEntity ParseObject(const HttpServerResponse& response) {
  return ParseObject(response.GetBodyString());
}

int64_t ParseTime(const BencodedDict& object, const char* key) {
  const BencEntity* value = object.Find(key);
  if (value == nullptr || !value->IsString()) return -1;
  return Timestamp::Parse(object.GetString(key), Timestamp::ParseKind::kIso8601, false);
}

ODDriveItem ReadDriveItem(const BencodedDict& object) {
  ODDriveItem item;
  item.name = object.GetString("name");
  item.size = object.GetInt64("size", 0);
  item.etag = object.GetString("eTag");
  const BencEntity* info = object.Find("fileSystemInfo");
  if (info != nullptr && info->IsDict()) {
    item.mtime = ParseTime(info->AsDict(), "lastModifiedDateTime");
    item.ctime = ParseTime(info->AsDict(), "createdDateTime");
  }
  item.entry_type = object.Find("folder") != nullptr ? 2 : 1;
  return item;
}

void InsertFileSystemInfo(BencodedDict& body, int64_t mtime, int64_t ctime) {
  if (mtime == -1 && ctime == -1) return;
  BencodedDict& info = body.InsertDict("fileSystemInfo")->AsDict();
  if (mtime != -1) {
    info.InsertString("lastModifiedDateTime",
                      Timestamp::Format(mtime, Timestamp::FormatKind::kIso8601));
  }
  if (ctime != -1) {
    info.InsertString("createdDateTime", Timestamp::Format(ctime, Timestamp::FormatKind::kIso8601));
  }
}

bool IsServiceId(std::string_view id) {
  if (id.empty() || id.size() > kLongestId) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!,.-_~").find(c) != std::string_view::npos;
  });
}

std::string NextSkipToken(const BencodedDict& object) {
  const std::string link = object.GetString("@odata.nextLink");
  if (link.empty()) return std::string();
  const parsed_url url(link);
  if (!url.IsValid()) return std::string();
  // Decoded here and encoded again when sent, so that a token holding
  // escapes reaches the service as it was given.
  std::string token;
  if (url.GetQueryParam("$skiptoken", &token, true)) return token;
  if (url.GetQueryParam("%24skiptoken", &token, true)) return token;
  return std::string();
}

ByteVector ToBody(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

}  // namespace ODJson

bool IsFollowableServiceUrl(const std::string& url) {
  const parsed_url parsed(url);
  if (!parsed.IsValid()) return false;
  if (parsed.GetScheme() == "https") return true;
  return parsed.GetScheme() == "http" && CloudUtil::IsLoopbackHost(parsed.GetHost());
}

std::string ServiceUrlForLog(const std::string& url) {
  const parsed_url parsed(url);
  if (!parsed.IsValid()) return "<unreadable url>";
  std::string text = parsed.GetScheme() + "://" + parsed.GetHost();
  if (parsed.HasExplicitPort()) text.append(1, ':').append(std::to_string(parsed.GetPort()));
  return text + parsed.GetPath();
}

ODRequest::ODRequest(const std::string& itemPath, std::string suffix)
    : item_path(TrimRight(itemPath, "/")), suffix(std::move(suffix)) {}

std::pair<std::string, std::string> ODRequest::BuildUrl(const ODCredentials& credentials) const {
  std::string display = credentials.proto + "://" + credentials.endpoint;
  std::string request = display;
  if (UsesSite() && !credentials.site_id.empty()) {
    request += "/" + credentials.root + "/" + credentials.site_id;
    display += "/" + credentials.root + "/" + credentials.root_name;
  }
  if (UsesDrive() && !credentials.drive_id.empty()) {
    request += "/drives/" + credentials.drive_id + "/root";
    display += "/drives/" + credentials.drive_name + "/root";
  }
  if (!item_path.empty()) {
    const std::string encoded = ":/" + UrlEncode(item_path);
    request += encoded;
    display += encoded;
  }
  if (!suffix.empty()) {
    const std::string action = (item_path.empty() ? "/" : ":/") + suffix;
    request += action;
    display += action;
  }
  return {display, request};
}

void ODRequest::ApplyRange(HttpRequest& request) const {
  request.SetRange(static_cast<int64_t>(range_offset),
                   static_cast<int64_t>(range_offset + range_length - 1));
}

void ODRequest::AddQueryParam(const std::string& key, const std::string& value) {
  query_params.emplace_back(key, value);
}

void ODRequest::SetHeader(const std::string& name, const std::string& value) {
  extra_headers[name] = value;
}

HttpRequest ODRequest::BuildHttpRequest(HttpRequestType method, ByteVector body,
                                        const ODCredentials& credentials,
                                        HttpContentType type) const {
  auto [display, url] = BuildUrl(credentials);
  if (!query_params.empty()) {
    parsed_url parsed(url);
    for (const auto& [key, value] : query_params) parsed.AddQueryParam(key, value, true);
    url = parsed.ToString();
  }
  HttpRequest request(method, url, std::move(display), log);
  request.hide_response_body = hide_response_body;
  for (const auto& [name, value] : extra_headers) request.headers.Set(name, value);
  const bool sendsBody = method == HttpRequestType::POST || method == HttpRequestType::PUT ||
                         method == HttpRequestType::PATCH;
  if (sendsBody || !body.empty() || type != HttpContentType::NONE) {
    request.SetBody(std::move(body), type);
  }
  if (range_length != 0) ApplyRange(request);
  if (send_token && !credentials.access_token.empty()) {
    request.headers.Set("Authorization", "bearer " + credentials.access_token.Text());
  }
  return request;
}

ODPreAuthRequest::ODPreAuthRequest(std::string url)
    : ODRequest(std::string(), std::string()), url_(std::move(url)) {}

HttpRequest ODPreAuthRequest::MakeHttpRequest(const ODCredentials& /*credentials*/) {
  return MakePreAuthHttpRequest();
}

std::pair<std::string, std::string> ODPreAuthRequest::BuildUrl(
    const ODCredentials& /*credentials*/) const {
  return {ServiceUrlForLog(url_), url_};
}

HttpRequest ODPreAuthRequest::BuildPreAuthHttpRequest(HttpRequestType method, ByteVector body,
                                                      HttpContentType type) const {
  HttpRequest request = BuildHttpRequest(method, std::move(body), ODCredentials(), type);
  request.hide_query = true;
  return request;
}

bool ODDriveItem::HasStatedSize() const {
  return CloudUtil::IsStatedSize(
      size, entry_type == 2 ? static_cast<uint64_t>(INT64_MAX) : CloudUtil::kLargestOneDriveFile);
}
