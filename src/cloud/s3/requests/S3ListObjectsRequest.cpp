#include "cloud/s3/requests/S3ListObjectsRequest.h"

#include <memory>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/s3/S3Credentials.h"
#include "cloud/util/CloudMetadata.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"
#include "util/posix/Timestamp.h"

namespace {

constexpr const char* kStartAfter = "start-after";

bool HasParameter(const S3Request& request, const std::string& key) {
  for (const auto& [name, value] : request.query_parameters) {
    if (name == key) return true;
  }
  return false;
}

}  // namespace

S3ListObjectsRequest::S3ListObjectsRequest(const std::string& prefix, int32_t pageSize,
                                           const std::string& delimiterText,
                                           const std::string& startMarker)
    : S3Request(std::string()),
      max_keys(pageSize),
      delimiter(delimiterText),
      start_marker(startMarker) {
  keep_alive = false;
  if (pageSize != -1 && (pageSize < 1 || pageSize > 1000)) ASSERT_FATAL();
  if (pageSize >= 1 && pageSize < 1000) AddQueryParameter("max-keys", std::to_string(pageSize));
  AddQueryParameter("prefix", prefix);
  if (!delimiter.empty()) AddQueryParameter("delimiter", delimiter);
}

std::string S3ListObjectsRequest::StartMarkerParam() const {
  return switched_ ? std::string(kStartAfter) : marker_param;
}

HttpRequest S3ListObjectsRequest::MakeHttpRequest(const S3Credentials& credentials) {
  if (marker_param != "continuation-token" && S3ListV2Endpoints::Contains(credentials.endpoint)) {
    switched_ = sentVersion1_;
    AddQueryParameter("list-type", "2");
    marker_param = "continuation-token";
    next_marker_element = "NextContinuationToken";
  }
  if (marker_param == "marker") sentVersion1_ = true;
  if (!start_marker.empty() && !HasParameter(*this, marker_param) &&
      !HasParameter(*this, kStartAfter)) {
    AddQueryParameter(StartMarkerParam(), start_marker);
  }
  last_endpoint = credentials.endpoint;
  HttpRequest request = BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
  // A page of 1,000 keys of 1,024 bytes, each character escaped, and their
  // elements stays below 6 MiB: a longer body is no page of this listing,
  // and parsed it would cost several times its size.
  request.SetResponseBodyLimit(8 * 1048576);
  return request;
}

bool S3ListObjectsRequest::ProcessResponse(const HttpServerResponse& response) {
  S3ListObjectsResponse reply(response);
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }
  const std::string body = response.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = nullptr;
  ErrorInfo parseError;
  if (!ParseCloudXml(*document, text.data(), &parseError)) {
    LogDebug(LogCategory::kFiles, "Failed to parse XML: %S", CloudResponse::Cut(body).c_str());
    reply.FailBody(parseError, body);
  } else if ((root = document->first_node("ListBucketResult")) == nullptr) {
    reply.FailMissing("ListBucketResult", body);
  } else if (root->first_node("IsTruncated") == nullptr) {
    reply.FailMissing("IsTruncated", body);
  }
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }

  // Keys come in order: the last is where an undelimited page goes on.
  std::string lastKey;
  for (rapidxml::xml_node* item = root->first_node("Contents"); item != nullptr;
       item = item->next_sibling("Contents")) {
    S3ListObjectsEntry entry;
    entry.key = S3Response::ChildText(item, "Key");
    lastKey = entry.key;
    entry.etag = Trim(S3Response::ChildText(item, "ETag"), "\"");
    const std::string modified = S3Response::ChildText(item, "LastModified");
    entry.last_modified = Timestamp::Parse(modified, Timestamp::ParseKind::kIso8601, false);
    uint64_t size = 0;
    if (ParseUInt64(S3Response::ChildText(item, "Size").c_str(), &size) == kParseNumberOk)
      entry.size = size;
    result.entries.push_back(std::move(entry));
  }
  for (rapidxml::xml_node* item = root->first_node("CommonPrefixes"); item != nullptr;
       item = item->next_sibling("CommonPrefixes")) {
    S3ListObjectsEntry entry;
    entry.key = S3Response::ChildText(item, "Prefix");
    if (!delimiter.empty() && entry.key.size() >= delimiter.size() &&
        entry.key.compare(entry.key.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
      entry.key.resize(entry.key.size() - delimiter.size());
    }
    result.entries.push_back(std::move(entry));
  }

  if (S3Response::ChildText(root, "IsTruncated") == "false") {
    result.next_marker.clear();
    return true;
  }
  rapidxml::xml_node* next = root->first_node(next_marker_element);
  // Version 1 names its next marker only for a delimited listing; without a
  // delimiter the page's last key is the marker, as the protocol has it (a
  // switch to version 2 would fail on services whose version 2 cannot page).
  // So an undelimited page tells nothing of the endpoint's version 1: one
  // truncated without a key (the emulator's, when the keys it counted were
  // deleted before it answered) fails as a marker that does not advance, and
  // the endpoint stays in version 1.
  if (next == nullptr && marker_param == "marker" && delimiter.empty()) {
    return Truncated(lastKey, body);
  }
  if (next == nullptr && marker_param == "marker") {
    // This endpoint pages only in version 2: the listing starts again in
    // that form, at once.
    S3ListV2Endpoints::Add(last_endpoint);
    Reset();
    return false;
  }
  return Truncated(next != nullptr ? std::string(next->value_view()) : std::string(), body);
}

bool S3ListObjectsRequest::Truncated(const std::string& next, const std::string& body) {
  std::string sent;
  for (const auto& [name, value] : query_parameters) {
    if (name == marker_param || name == kStartAfter) sent = value;
  }
  if (next.empty() || (max_keys == -1 && next == sent)) {
    S3ListObjectsResponse failed;
    failed.FailMissing("an advancing " + next_marker_element, body);
    result = std::move(failed);
    return true;
  }
  result.next_marker = next;
  if (max_keys != -1) return true;
  RemoveQueryParameter(marker_param);
  RemoveQueryParameter(kStartAfter);
  AddQueryParameter(marker_param, next);
  return false;
}

void S3ListObjectsRequest::Reset() {
  result = S3ListObjectsResponse();
  RemoveQueryParameter(marker_param);
  RemoveQueryParameter(kStartAfter);
}
