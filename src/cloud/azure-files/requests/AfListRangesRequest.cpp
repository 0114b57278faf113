#include "cloud/azure-files/requests/AfListRangesRequest.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"

namespace {

uint64_t ChildNumber(rapidxml::xml_node* parent, const char* name) {
  rapidxml::xml_node* node = parent->first_node(name);
  uint64_t value = 0;
  if (node == nullptr ||
      ParseUInt64(std::string(node->value_view()).c_str(), &value) != kParseNumberOk) {
    return 0;
  }
  return value;
}

}  // namespace

AfListRangesRequest::AfListRangesRequest(std::string objectPath, uint64_t offset, uint64_t length)
    : AfRequest(std::move(objectPath)) {
  AddQueryParam("comp", "rangelist");
  range_offset = offset;
  range_length = length;
}

HttpRequest AfListRangesRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool AfListRangesRequest::ProcessResponse(const HttpServerResponse& response) {
  AfListRangesResponse reply(response);
  if (reply.IsError()) {
    result = std::move(reply);
    return true;
  }
  std::string text = response.GetBodyString();
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  if (!ParseCloudXml(*document, text.data(), &reply.error)) {
    result = std::move(reply);
    return true;
  }
  if (rapidxml::xml_node* root = document->first_node("Ranges"); root != nullptr) {
    for (rapidxml::xml_node* range = root->first_node("Range"); range != nullptr;
         range = range->next_sibling("Range")) {
      if (range->first_node("Start") == nullptr || range->first_node("End") == nullptr) {
        reply.FailBody("range without Start or End");
        reply.ranges.clear();
        break;
      }
      const uint64_t start = ChildNumber(range, "Start");
      const uint64_t end = ChildNumber(range, "End");
      if (end < start) {
        LogDebug(LogCategory::kFiles, "AF range %llu-%llu of \"%s\" skipped",
                 static_cast<unsigned long long>(start), static_cast<unsigned long long>(end),
                 path.c_str());
        continue;
      }
      reply.ranges.push_back({start, end - start + 1});
    }
  }
  result = std::move(reply);
  return true;
}
