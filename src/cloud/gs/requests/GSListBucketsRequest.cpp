#include "cloud/gs/requests/GSListBucketsRequest.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"

HttpRequest GSListBucketsRequest::MakeHttpRequest(const GSCredentials& credentials) {
  return BuildHttpRequest(HttpRequestType::GET, ByteVector(), credentials);
}

bool GSListBucketsRequest::ProcessResponse(const HttpServerResponse& answer) {
  GSListBucketsResponse reply(answer);
  if (reply.IsError()) {
    response = std::move(reply);
    return true;
  }
  const std::string body = answer.GetBodyString();
  std::string text(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  ErrorInfo parseError;
  if (!ParseCloudXml(*document, text.data(), &parseError)) {
    reply.FailBody(parseError, body);
    response = std::move(reply);
    return true;
  }
  rapidxml::xml_node* root = document->first_node("ListAllMyBucketsResult");
  if (root == nullptr) {
    response = GSListBucketsResponse(
        HttpServerResponse(SE_HTTP_CLIENT_INCOMPLETE_BODY,
                           "ListAllMyBucketsResult is missing from GSListBucketsRequest response"));
    return true;
  }
  rapidxml::xml_node* buckets = root->first_node("Buckets");
  if (buckets == nullptr) {
    reply.FailMissing("Buckets", body);
    response = std::move(reply);
    return true;
  }
  for (rapidxml::xml_node* bucket = buckets->first_node("Bucket"); bucket != nullptr;
       bucket = bucket->next_sibling("Bucket")) {
    rapidxml::xml_node* name = bucket->first_node("Name");
    if (name == nullptr || name->value_size() == 0) continue;
    reply.buckets.emplace_back(name->value_view());
  }
  response = std::move(reply);
  return true;
}
