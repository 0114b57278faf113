#include "cloud/azure/requests/AzListContainersRequest.h"

#include <memory>
#include <utility>

#include "cloud/azure-files/AfStringUtil.h"
#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/string/Utf8.h"

AzListContainersRequest::AzListContainersRequest(const std::string& prefix, int32_t maxResults,
                                                 const std::string& marker, int32_t include)
    : AzRequest(std::string()), max_results(maxResults), startMarker_(marker), sentMarker_(marker) {
  if (max_results != -1 && (max_results < 1 || max_results > 1000)) ASSERT_FATAL();
  if (max_results >= 1 && max_results <= 999) {
    AddQueryParam("maxresults", std::to_string(max_results));
  }
  AddQueryParam("prefix", ToUtf8String(prefix));
  if (!marker.empty()) AddQueryParam("marker", marker);
  if (include != 0) AddQueryParam("include", TrimLeft((include & 1) != 0 ? ",metadata" : "", ","));
  AddQueryParam("comp", "list");
}

HttpRequest AzListContainersRequest::MakeHttpRequest(const AzCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

void AzListContainersRequest::FailPage(const std::string& message) {
  AzListContainersResponse failed;
  failed.error = response.error;
  failed.FailBody(message);
  response = std::move(failed);
}

bool AzListContainersRequest::ProcessResponse(const HttpServerResponse& reply) {
  AzListContainersResponse page(reply);
  if (page.IsError()) {
    response = std::move(page);
    return true;
  }
  response.error = page.error;
  std::string text = reply.GetBodyString();
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = page.ParseRoot(*document, text, "EnumerationResults");
  if (root == nullptr) {
    response = std::move(page);
    return true;
  }
  const std::string next = AzResponse::ChildText(root, "NextMarker");
  if (rapidxml::xml_node* containers = root->first_node("Containers")) {
    for (rapidxml::xml_node* item = containers->first_node("Container"); item != nullptr;
         item = item->next_sibling("Container")) {
      rapidxml::xml_node* name = item->first_node("Name");
      rapidxml::xml_node* properties = item->first_node("Properties");
      if (name == nullptr || properties == nullptr) {
        FailPage("listing with a Container without Name or Properties");
        return true;
      }
      AzContainerInfo entry;
      entry.name = name->value_view();
      entry.etag = Trim(AzResponse::ChildText(properties, "Etag"), "\"");
      entry.last_modified = AzResponse::ReadTime(AzResponse::ChildText(properties, "Last-Modified"));
      response.containers.push_back(std::move(entry));
    }
  }
  if (next.empty()) return true;
  response.next_marker = next;
  if (max_results != -1) return true;
  if (next == sentMarker_) {
    FailPage("listing whose next marker does not advance");
    return true;
  }
  AddQueryParam("marker", next);
  sentMarker_ = next;
  return false;
}

void AzListContainersRequest::Reset() {
  response = AzListContainersResponse();
  RemoveQueryParam("marker");
  if (!startMarker_.empty()) {
    auto position = query.begin();
    while (position != query.end() && position->first != "include" &&
           position->first != "comp") {
      ++position;
    }
    query.insert(position, {"marker", startMarker_});
  }
  sentMarker_ = startMarker_;
}
