#include "cloud/azure-files/requests/AfListFilesRequest.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/ParseUtil.h"

namespace {

std::string ChildText(rapidxml::xml_node* parent, const char* name) {
  rapidxml::xml_node* node = parent->first_node(name);
  return node != nullptr ? std::string(node->value_view()) : std::string();
}

}  // namespace

AfListFilesRequest::AfListFilesRequest(std::string objectPath, std::string prefix,
                                       uint32_t maxResults, std::string marker)
    : AfRequest(std::move(objectPath)), max_results(maxResults) {
  log_exchange = false;
  if (maxResults != kAllPages && (maxResults < 1 || maxResults > 5000)) ASSERT_FATAL();
  if (maxResults >= 1 && maxResults <= 4999) {
    AddQueryParam("maxresults", std::to_string(maxResults));
  }
  if (!prefix.empty()) AddQueryParam("prefix", prefix);
  if (!marker.empty()) AddQueryParam("marker", marker);
  AddQueryParam("restype", "directory");
  AddQueryParam("comp", "list");
  own_parameters_ = query_parameters;
  first_marker_ = marker;
  pages_ = CloudEnumeration("AF", path, false, marker);
}

HttpRequest AfListFilesRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool AfListFilesRequest::ProcessResponse(const HttpServerResponse& response) {
  AfListFilesResponse page(response);
  if (page.IsError()) {
    result = std::move(page);
    return true;
  }
  std::string text = response.GetBodyString();
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  ErrorInfo parseError;
  rapidxml::xml_node* root = nullptr;
  rapidxml::xml_node* next = nullptr;
  if (!ParseCloudXml(*document, text.data(), &parseError)) {
    page.error = parseError;
  } else if ((root = document->first_node("EnumerationResults")) == nullptr) {
    page.FailBody("listing without EnumerationResults");
  } else if ((next = root->first_node("NextMarker")) == nullptr) {
    page.FailBody("listing without NextMarker");
  }
  if (page.IsError()) {
    LogDebug(LogCategory::kFiles, "AF listing of \"%s\" unreadable: %s", path.c_str(),
             page.error.Format(false).c_str());
    result = std::move(page);
    return true;
  }
  std::vector<AfListFilesResponse::Entry> entries;
  if (rapidxml::xml_node* listed = root->first_node("Entries"); listed != nullptr) {
    for (rapidxml::xml_node* item = listed->first_node(); item != nullptr;
         item = item->next_sibling()) {
      if (item->type() != rapidxml::node_element) continue;
      rapidxml::xml_node* name = item->first_node("Name");
      if (name == nullptr) {
        AfListFilesResponse failed;
        failed.FailBody("listing entry without Name");
        result = std::move(failed);
        return true;
      }
      AfListFilesResponse::Entry entry;
      entry.kind = item->name_view() == "Directory" ? 2 : 1;
      entry.name = std::string(name->value_view());
      if (rapidxml::xml_node* properties = item->first_node("Properties"); properties != nullptr) {
        uint64_t size = 0;
        if (ParseUInt64(ChildText(properties, "Content-Length").c_str(), &size) == kParseNumberOk &&
            size <= static_cast<uint64_t>(INT64_MAX)) {
          entry.size = static_cast<int64_t>(size);
        }
      }
      entries.push_back(std::move(entry));
    }
  }
  const std::string marker(next->value_view());
  if (max_results == kAllPages) {
    for (const AfListFilesResponse::Entry& entry : entries) pages_.Key(entry.name);
    if (!pages_.EndPage(marker)) {
      AfListFilesResponse failed;
      failed.error = pages_.GetError();
      result = std::move(failed);
      return true;
    }
  }
  for (AfListFilesResponse::Entry& entry : entries) result.entries.push_back(std::move(entry));
  if (marker.empty()) return true;
  result.next_marker = marker;
  if (max_results != kAllPages) return true;
  RemoveQueryParam("marker");
  AddQueryParam("marker", marker);
  return false;
}

void AfListFilesRequest::Reset() {
  result = AfListFilesResponse();
  // The markers of further pages were appended after the constructor's
  // parameters.
  query_parameters = own_parameters_;
  pages_ = CloudEnumeration("AF", path, false, first_marker_);
}
