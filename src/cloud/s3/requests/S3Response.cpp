#include "cloud/s3/requests/S3Response.h"

#include <memory>

#include "cloud/util/XmlReader.h"
#include "net/http/HttpIncomingMessage.h"

S3Response::S3Response() : CloudResponse(HttpServerResponse(200, std::string())) {}

void S3Response::FailBody(const ErrorInfo& parseError, const std::string& body) {
  error = parseError;
  if (error.sync_error == SE_NO_ERROR && error.system_error == 0) {
    error.sync_error = SE_FS_CLOUD_ERROR;
  }
  std::string copy(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  if (!ParseCloudXml(*document, copy.data(), nullptr)) return;
  rapidxml::xml_node* root = document->first_node("Error");
  if (root == nullptr) {
    if (error.message.empty()) error.message = "unexpected reply document";
    return;
  }
  rapidxml::xml_node* code = root->first_node("Code");
  rapidxml::xml_node* message = root->first_node("Message");
  error_code = code != nullptr ? std::string(code->value_view()) : std::string();
  error.message = message != nullptr ? std::string(message->value_view()) : error_code;
}

rapidxml::xml_node* S3Response::ParseRoot(rapidxml::xml_document& document, std::string& text,
                                          std::string_view rootName, const char* requiredChild) {
  const std::string body = text;
  ErrorInfo parseError;
  if (!ParseCloudXml(document, text.data(), &parseError)) {
    FailBody(parseError, body);
    return nullptr;
  }
  rapidxml::xml_node* root = document.first_node(rootName);
  if (root == nullptr) {
    FailMissing(rootName, body);
  } else if (requiredChild != nullptr && root->first_node(requiredChild) == nullptr) {
    FailMissing(requiredChild, body);
    return nullptr;
  }
  return root;
}

void S3Response::FailMissing(std::string_view element, const std::string& body) {
  ErrorInfo missing;
  missing.sync_error = SE_FS_CLOUD_ERROR;
  missing.message = "reply without " + std::string(element);
  FailBody(missing, body);
}

std::string S3Response::ChildText(rapidxml::xml_node* parent, const char* name) {
  rapidxml::xml_node* node = parent->first_node(name);
  return node != nullptr ? std::string(node->value_view()) : std::string();
}
