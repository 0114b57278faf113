#include "cloud/azure/requests/AzResponse.h"

#include "cloud/azure-files/AfStringUtil.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/Base64.h"
#include "util/posix/Timestamp.h"

AzResponse::AzResponse() : CloudResponse(HttpServerResponse(200, std::string())) {}

std::string AzResponse::ReadEtag(const HttpServerResponse& response) {
  return Trim(response.GetHeader("ETag"), "\"");
}

int64_t AzResponse::ReadTime(std::string_view text) {
  if (text.empty()) return -1;
  const int64_t seconds = Timestamp::Parse(text, Timestamp::ParseKind::kHttpDate, false);
  return seconds == Timestamp::kParseFailed ? -1 : seconds;
}

ByteVector AzResponse::ReadDigest(const HttpServerResponse& response, std::string_view name) {
  const std::string& text = response.GetHeader(name);
  return text.empty() ? ByteVector() : DecodeBase64(text);
}

void AzResponse::FailBody(const std::string& message) {
  const int32_t status = error.http_code;
  error = ErrorInfo();
  error.http_code = status;
  error.sync_error = SE_FS_CLOUD_ERROR;
  error.message = Cut(message);
}

rapidxml::xml_node* AzResponse::ParseRoot(rapidxml::xml_document& document, std::string& text,
                                          std::string_view rootName) {
  const int32_t status = error.http_code;
  ErrorInfo parseError;
  if (!ParseCloudXml(document, text.data(), &parseError)) {
    error = parseError;
    error.http_code = status;
    if (error.sync_error == SE_NO_ERROR) error.sync_error = SE_FS_CLOUD_ERROR;
    return nullptr;
  }
  rapidxml::xml_node* root = document.first_node(rootName);
  if (root == nullptr) FailBody("reply without " + std::string(rootName));
  return root;
}

std::string AzResponse::ChildText(rapidxml::xml_node* parent, std::string_view name) {
  rapidxml::xml_node* node = parent->first_node(name);
  return node != nullptr ? std::string(node->value_view()) : std::string();
}
