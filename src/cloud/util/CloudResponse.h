#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ErrorInfo.h"

class HttpServerResponse;
namespace rapidxml {
class xml_document;
class xml_node;
}  // namespace rapidxml

// The base of every cloud back-end's typed response: one received (or
// locally made) HTTP response in the agent's error vocabulary, with the
// service's own error code text from an XML or JSON error body. Built and
// read on the thread that processes its request.
class CloudResponse {
 public:
  // At most this much of an answer's error code, and of its message, is
  // kept: they reach log lines, the folder's status and the console.
  static constexpr size_t kMaxDetail = 400;

  // What is kept of a text the service wrote (a header, an element) in an
  // error or a log line: kMaxDetail bytes, the agent's secrets masked.
  static std::string Cut(std::string_view text);

  explicit CloudResponse(const HttpServerResponse& response);
  virtual ~CloudResponse() = default;
  CloudResponse(const CloudResponse&) = default;
  CloudResponse& operator=(const CloudResponse&) = default;

  virtual bool IsError() const { return error.IsError(); }

  // A 2xx reply whose body does not carry what the request reads: the
  // failure of the document's Code and Message when it is an Error
  // document, else of the reader's complaint (SE_FS_CLOUD_ERROR).
  void FailBody(const ErrorInfo& parseError, const std::string& body);
  // The root element rootName of text (the body's own modifiable copy,
  // which must outlive the tree); null, with the reply failed through
  // FailBody, when the text does not parse, has another root, or (when
  // given) the root lacks the child requiredChild.
  rapidxml::xml_node* ParseRoot(rapidxml::xml_document& document, std::string& text,
                                std::string_view rootName, const char* requiredChild = nullptr);
  // The text of parent's first child name; empty without one.
  static std::string ChildText(rapidxml::xml_node* parent, const char* name);
  // Fails the reply for a missing element of a parsed document.
  void FailMissing(std::string_view element, const std::string& body);

  ErrorInfo error;
  // "Code" of an XML error body, "code" or "error" of a JSON one.
  std::string error_code;

 private:
  // Code and message of the XML "Error" root; false when the body is no XML.
  bool ReadXmlError(const std::string& body);
  void ReadJsonError(const std::string& body);
};

// 404: ENOENT, 403: EACCES, another status outside 200-299: SE_FS_CLOUD_ERROR;
// the HTTP status kept, no message.
ErrorInfo MakeErrorInfoFromHttpStatus(int32_t status);
