#include "cloud/gs/requests/GSComposeObjectsRequest.h"

#include <cstdlib>
#include <memory>

#include "cloud/util/XmlReader.h"
#include "cloud/util/XmlWriter.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"

GSComposeObjectsRequest::GSComposeObjectsRequest(std::string destination,
                                                 std::vector<std::string> components)
    : GSRequest(std::move(destination)), component_names(std::move(components)) {
  if (component_names.size() > kMaxComponents) ASSERT_FATAL();
  AddQueryParam("compose", "");
}

HttpRequest GSComposeObjectsRequest::MakeHttpRequest(const GSCredentials& credentials) {
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  rapidxml::xml_node* root = document->allocate_node(rapidxml::node_element, "ComposeRequest");
  for (const std::string& name : component_names) {
    rapidxml::xml_node* component = document->allocate_node(rapidxml::node_element, "Component");
    component->append_node(document->allocate_node(
        rapidxml::node_element, "Name",
        document->pool().allocate_string(name.c_str(), name.size() + 1), 0, name.size()));
    root->append_node(component);
  }
  document->append_node(root);
  ByteVector body;
  rapidxml::internal::print_node(body, document.get(), 0, 0);
  return BuildHttpRequest(HttpRequestType::PUT, std::move(body), credentials);
}

bool GSComposeObjectsRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSComposeObjectsResponse reply(answer);
  if (!reply.IsError()) {
    reply.etag = answer.GetHeader("ETag");
    reply.component_count = atoi(answer.GetHeader("x-goog-component-count").c_str());
  }
  response = std::move(reply);
  return true;
}
