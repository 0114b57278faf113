#include "cloud/gs/requests/GSListObjectsRequest.h"

#include <memory>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"
#include "util/posix/Timestamp.h"

namespace {

constexpr const char* kToken = "continuation-token";

}  // namespace

GSListObjectsRequest::GSListObjectsRequest(const std::string& prefix, int32_t maxKeys,
                                           const std::string& delimiterText,
                                           const std::string& continuationToken)
    : GSRequest(std::string()), max_keys(maxKeys), delimiter(delimiterText) {
  log_exchange = false;
  if (maxKeys != -1 && (maxKeys < 1 || maxKeys > 1000)) ASSERT_FATAL();
  AddQueryParam("prefix", prefix);
  AddQueryParam("list-type", "2");
  if (maxKeys >= 1 && maxKeys < 1000) AddQueryParam("max-keys", std::to_string(maxKeys));
  if (!delimiter.empty()) AddQueryParam("delimiter", delimiter);
  if (!continuationToken.empty()) AddQueryParam(kToken, continuationToken);
}

HttpRequest GSListObjectsRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool GSListObjectsRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSListObjectsResponse reply(answer);
  if (reply.IsError()) {
    response = std::move(reply);
    return true;
  }
  const std::string body = answer.GetBodyString();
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
    response = std::move(reply);
    return true;
  }

  for (rapidxml::xml_node* item = root->first_node("Contents"); item != nullptr;
       item = item->next_sibling("Contents")) {
    GSListObjectsResponse::Entry entry;
    entry.key = CloudResponse::ChildText(item, "Key");
    entry.etag = Trim(CloudResponse::ChildText(item, "ETag"), "\"");
    const std::string modified = CloudResponse::ChildText(item, "LastModified");
    if (!modified.empty()) {
      entry.mtime = Timestamp::Parse(modified, Timestamp::ParseKind::kIso8601, false);
    }
    uint64_t size = 0;
    if (ParseUInt64(CloudResponse::ChildText(item, "Size").c_str(), &size) == kParseNumberOk) {
      entry.size = size;
    }
    response.entries.push_back(std::move(entry));
  }
  for (rapidxml::xml_node* item = root->first_node("CommonPrefixes"); item != nullptr;
       item = item->next_sibling("CommonPrefixes")) {
    GSListObjectsResponse::Entry entry;
    entry.key = CloudResponse::ChildText(item, "Prefix");
    if (!delimiter.empty() && entry.key.size() >= delimiter.size() &&
        entry.key.compare(entry.key.size() - delimiter.size(), delimiter.size(), delimiter) == 0) {
      entry.key.resize(entry.key.size() - delimiter.size());
    }
    response.entries.push_back(std::move(entry));
  }

  if (CloudResponse::ChildText(root, "IsTruncated") == "false") {
    response.next_continuation_token.clear();
    return true;
  }
  const std::string next = CloudResponse::ChildText(root, "NextContinuationToken");
  std::string sent;
  for (const auto& [name, value] : query) {
    if (name == kToken) sent = value;
  }
  // A page asked for alone hands its token on: the enumeration it belongs to
  // ends on a token it sent before, with its one line.
  if (next.empty() || (max_keys == -1 && next == sent)) {
    GSListObjectsResponse failed;
    failed.FailMissing("an advancing NextContinuationToken", body);
    response = std::move(failed);
    return true;
  }
  response.next_continuation_token = next;
  if (max_keys != -1) return true;
  RemoveQueryParam(kToken);
  AddQueryParam(kToken, next);
  return false;
}
