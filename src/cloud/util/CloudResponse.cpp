#include "cloud/util/CloudResponse.h"

#include <cerrno>

#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"

namespace {

std::string ElementText(rapidxml::xml_node* parent, const char* name) {
  rapidxml::xml_node* node = parent->first_node(name);
  return node != nullptr ? std::string(node->value_view()) : std::string();
}

std::string Truncated(const std::string& text, size_t most) {
  return text.size() <= most ? text : text.substr(0, most);
}

}  // namespace

CloudResponse::CloudResponse(const HttpServerResponse& response) {
  const int32_t status = response.GetStatusCode();
  const SYNC_ERROR code = response.GetError();
  error.http_code = status;
  error.sync_error = code;
  if (status == 404) {
    error.system_error = ENOENT;
  } else if (status == 403) {
    error.system_error = EACCES;
  } else if (status >= 200 && status <= 299) {
    if (code == SE_NO_ERROR) return;
  } else if (code == SE_NO_ERROR) {
    error.sync_error = SE_FS_CLOUD_ERROR;
  }

  const std::string body = response.GetBodyString();
  // The body's text up to a zero byte: what the readers see of it.
  const std::string text(body.c_str());
  if (text.empty() || code == SE_HTTP_CLIENT_INCOMPLETE_BODY) {
    error.message = response.GetReason().empty() ? response.GetErrorText() : response.GetReason();
  } else if (!ReadXmlError(text)) {
    ReadJsonError(text);
  }
  // Neither the whole body (an S3 signature error echoes the canonical
  // request with its session token) nor an unbounded text reaches the log.
  if (status != 404 && IsError()) {
    ErrorInfo logged = error;
    logged.message = Truncated(error.message, kMaxLoggedDetail);
    const std::string detail = "Code: " + Truncated(error_code, kMaxLoggedDetail);
    LogAlways("CloudResponse error: %O, %S", &logged, detail.c_str());
  }
}

bool CloudResponse::ReadXmlError(const std::string& body) {
  std::string copy = body;
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  if (!ParseCloudXml(*document, copy.data(), nullptr)) return false;
  rapidxml::xml_node* root = document->first_node("Error");
  if (root != nullptr) {
    error_code = ElementText(root, "Code");
    if (root->first_node("Message") != nullptr) error.message = ElementText(root, "Message");
  }
  return true;
}

void CloudResponse::ReadJsonError(const std::string& body) {
  BencJson::Parser parser(0);
  if (!parser.ParseText(body.data(), body.size())) return;
  const BencEntity* value = parser.Root().AsList().ElementAt(0);
  if (value == nullptr || !value->IsDict()) return;
  const BencodedDict& dict = value->AsDict();
  const BencEntity* inner = dict.Find("error");
  if (inner != nullptr && inner->IsDict()) {
    const std::string_view codeText = inner->AsDict().GetStringView("code");
    if (!codeText.empty()) error_code = codeText;
    const std::string_view message = inner->AsDict().GetStringView("message");
    if (!message.empty()) error.message = message;
    return;
  }
  const std::string_view codeText = dict.GetStringView("error");
  if (!codeText.empty()) error_code = codeText;
  const std::string_view description = dict.GetStringView("error_description");
  if (!description.empty()) error.message = description;
}

ErrorInfo MakeErrorInfoFromHttpStatus(int32_t status) {
  ErrorInfo info;
  info.http_code = status;
  if (status == 404) {
    info.system_error = ENOENT;
  } else if (status == 403) {
    info.system_error = EACCES;
  } else if (status < 200 || status > 299) {
    info.sync_error = SE_FS_CLOUD_ERROR;
  }
  return info;
}
