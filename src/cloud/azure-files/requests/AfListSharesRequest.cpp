#include "cloud/azure-files/requests/AfListSharesRequest.h"

#include <memory>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

AfListSharesRequest::AfListSharesRequest(std::string prefix, uint32_t maxResults,
                                         std::string marker, uint32_t includeFlags)
    : AfRequest(std::string()), max_results(maxResults) {
  if (maxResults != kAllPages && (maxResults < 1 || maxResults > 1000)) ASSERT_FATAL();
  if (maxResults >= 1 && maxResults <= 999) {
    AddQueryParam("maxresults", std::to_string(maxResults));
  }
  if (!prefix.empty()) AddQueryParam("prefix", prefix);
  if (!marker.empty()) AddQueryParam("marker", marker);
  if (includeFlags != 0) {
    std::string include;
    if ((includeFlags & kIncludeMetadata) != 0) include += ",metadata";
    if ((includeFlags & kIncludeSnapshots) != 0) include += ",snapshots";
    if ((includeFlags & kIncludeDeleted) != 0) include += ",deleted";
    AddQueryParam("include", TrimLeft(include, ","));
  }
  AddQueryParam("comp", "list");
  own_parameters_ = query_parameters;
  first_marker_ = marker;
  current_marker_ = marker;
}

HttpRequest AfListSharesRequest::MakeHttpRequest(const AfCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool AfListSharesRequest::ProcessResponse(const HttpServerResponse& response) {
  AfListSharesResponse page(response);
  if (page.IsError()) {
    result = std::move(page);
    return true;
  }
  std::string text = response.GetBodyString();
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = nullptr;
  rapidxml::xml_node* next = nullptr;
  const bool parsed = ParseCloudXml(*document, text.data(), &page.error);
  if (parsed && (root = document->first_node("EnumerationResults")) == nullptr) {
    page.FailBody("share listing without EnumerationResults");
  } else if (root != nullptr && (next = root->first_node("NextMarker")) == nullptr) {
    page.FailBody("share listing without NextMarker");
  }
  if (page.IsError()) {
    result = std::move(page);
    return true;
  }
  std::vector<std::string> names;
  if (rapidxml::xml_node* shares = root->first_node("Shares"); shares != nullptr) {
    for (rapidxml::xml_node* share = shares->first_node("Share"); share != nullptr;
         share = share->next_sibling("Share")) {
      rapidxml::xml_node* name = share->first_node("Name");
      if (name == nullptr) {
        AfListSharesResponse failed;
        failed.FailBody("share without Name");
        result = std::move(failed);
        return true;
      }
      names.emplace_back(name->value_view());
    }
  }
  for (std::string& name : names) result.shares.push_back(std::move(name));
  const std::string marker(next->value_view());
  if (marker.empty()) return true;
  result.next_marker = marker;
  if (max_results != kAllPages) return true;
  if (marker == current_marker_) {
    AfListSharesResponse failed;
    failed.FailBody("share listing repeats its marker");
    result = std::move(failed);
    return true;
  }
  RemoveQueryParam("marker");
  AddQueryParam("marker", marker);
  current_marker_ = marker;
  return false;
}

void AfListSharesRequest::Reset() {
  result = AfListSharesResponse();
  // The markers of further pages were appended after the constructor's
  // parameters.
  query_parameters = own_parameters_;
  current_marker_ = first_marker_;
}
