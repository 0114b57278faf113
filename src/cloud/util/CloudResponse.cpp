/*
 * Turns a cloud service's HTTP reply into an ErrorInfo plus the service's own error code. The
 * constructor maps the status and the client's error first, then looks for detail in the body, as
 * XML and, if that does not parse, as JSON. Back-ends that expect an XML document go through
 * ParseRoot, which sends each failure to FailBody, where an Error document in the body takes
 * precedence over the generic message. Service texts stored in the error pass through Cut, which
 * masks secrets and limits the length.
 */
#include "cloud/util/CloudResponse.h"

#include <cerrno>
#include <memory>

#include "cloud/util/XmlReader.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "net/http/HttpIncomingMessage.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/ParseBounds.h"

namespace {

// For texts that end up in an error; ChildText is the counterpart that returns the value whole.
std::string ElementText(rapidxml::xml_node* parent, const char* name) {
  rapidxml::xml_node* node = parent->first_node(name);
  return node != nullptr ? CloudResponse::Cut(node->value_view()) : std::string();
}

}  // namespace

// The agent's own secrets are masked before the cut: a secret the cut split
// would leave a prefix that the log's writer no longer recognises.
std::string CloudResponse::Cut(std::string_view text) {
  std::string kept(text);
  LogSecrets::Instance().CutForLog(kept, kMaxDetail);
  return kept;
}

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
    // A success status ends here only if the client had no error of its own; a 200 whose body
    // failed to arrive goes on to get a message.
    if (code == SE_NO_ERROR) return;
  } else if (code == SE_NO_ERROR) {
    // A status such as 500 arrives without a client error, so it gets one here; 404 and 403 are
    // told by system_error instead.
    error.sync_error = SE_FS_CLOUD_ERROR;
  }

  const std::string body = response.GetBodyString();
  // The body's text up to a zero byte: what the readers see of it.
  const std::string text(body.c_str());
  if (text.empty() || code == SE_HTTP_CLIENT_INCOMPLETE_BODY) {
    // A reply the client refused (a body beyond its limit) is told by why:
    // its status line says only what the service meant to send.
    const bool refused = code != SE_NO_ERROR && !response.GetErrorText().empty();
    // The reason phrase is used only when the client did not refuse the reply and the phrase is
    // not empty; otherwise the client's error text is.
    error.message = Cut(refused || response.GetReason().empty() ? response.GetErrorText()
                                                                : response.GetReason());
  } else if (!ReadXmlError(text)) {
    ReadJsonError(text);
  }
  // Neither the whole body (an S3 signature error echoes the canonical
  // request with its session token) nor an unbounded text reaches the log.
  if (status != 404 && IsError()) {
    const std::string detail = "Code: " + error_code;
    LogAlways("CloudResponse error: %O, %S", &error, detail.c_str());
  }
}

// Returns true for a body that parses as XML, even without an Error root, and the JSON reader is
// then not tried.
bool CloudResponse::ReadXmlError(const std::string& body) {
  // rapidxml parses in place and writes into its buffer, so it gets a copy and the body stays
  // intact for ReadJsonError.
  std::string copy = body;
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  if (!ParseCloudXml(*document, copy.data(), nullptr)) return false;
  rapidxml::xml_node* root = document->first_node("Error");
  if (root != nullptr) {
    error_code = ElementText(root, "Code");
    // Without a Message element the message keeps its earlier value instead of becoming empty.
    if (root->first_node("Message") != nullptr) error.message = ElementText(root, "Message");
  }
  return true;
}

void CloudResponse::ReadJsonError(const std::string& body) {
  BencJson::Parser parser(0, ParseBounds::kCloudReply.treeBytes);
  if (!parser.ParseText(body.data(), body.size())) return;
  // The parser's root is a list, and the reply is its first element.
  const BencEntity* value = parser.Root().AsList().ElementAt(0);
  if (value == nullptr || !value->IsDict()) return;
  const BencodedDict& dict = value->AsDict();
  const BencEntity* inner = dict.Find("error");
  // Two shapes are read: an "error" object with "code" and "message" inside, and, further down, a
  // plain "error" string with "error_description" beside it. An empty text leaves the field as it
  // was.
  if (inner != nullptr && inner->IsDict()) {
    const std::string_view codeText = inner->AsDict().GetStringView("code");
    if (!codeText.empty()) error_code = Cut(codeText);
    const std::string_view message = inner->AsDict().GetStringView("message");
    if (!message.empty()) error.message = Cut(message);
    return;
  }
  const std::string_view codeText = dict.GetStringView("error");
  if (!codeText.empty()) error_code = Cut(codeText);
  const std::string_view description = dict.GetStringView("error_description");
  if (!description.empty()) error.message = Cut(description);
}

// The constructor's status mapping for callers that have only the number: 404 gives ENOENT, 403
// EACCES, 500 SE_FS_CLOUD_ERROR, and 204 just the http_code.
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

void CloudResponse::FailBody(const ErrorInfo& parseError, const std::string& body) {
  error = parseError;
  // Makes sure the result counts as a failure even if the parser reported no cause.
  if (error.sync_error == SE_NO_ERROR && error.system_error == 0) {
    error.sync_error = SE_FS_CLOUD_ERROR;
  }
  std::string copy(body.c_str());
  std::unique_ptr<rapidxml::xml_document> document = rapidxml::xml_document::create();
  if (!ParseCloudXml(*document, copy.data(), nullptr)) return;
  rapidxml::xml_node* root = document->first_node("Error");
  if (root == nullptr) {
    // FailMissing has already set a message naming the element, and that one is kept.
    if (error.message.empty()) error.message = "unexpected reply document";
    return;
  }
  rapidxml::xml_node* code = root->first_node("Code");
  rapidxml::xml_node* message = root->first_node("Message");
  error_code = code != nullptr ? Cut(code->value_view()) : std::string();
  // An Error document replaces the earlier message, with its code standing in when it has no
  // Message.
  error.message = message != nullptr ? Cut(message->value_view()) : error_code;
}

rapidxml::xml_node* CloudResponse::ParseRoot(rapidxml::xml_document& document, std::string& text,
                                             std::string_view rootName, const char* requiredChild) {
  // Copied before parsing, which alters text; FailBody needs the body as it came. On success the
  // nodes point into text, so the caller keeps text alive and unchanged while using them.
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
  // Null here when the root was missing, so both FailMissing cases give the caller nullptr.
  return root;
}

void CloudResponse::FailMissing(std::string_view element, const std::string& body) {
  ErrorInfo missing;
  missing.sync_error = SE_FS_CLOUD_ERROR;
  missing.message = "reply without " + std::string(element);
  FailBody(missing, body);
}

// The value is neither masked nor cut, as callers need it whole. An absent element and an empty
// one both give an empty string.
std::string CloudResponse::ChildText(rapidxml::xml_node* parent, const char* name) {
  rapidxml::xml_node* node = parent->first_node(name);
  return node != nullptr ? std::string(node->value_view()) : std::string();
}
