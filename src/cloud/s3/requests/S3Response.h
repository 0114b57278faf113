#pragma once

#include <string>
#include <string_view>

#include "cloud/util/CloudResponse.h"
#include "cloud/util/XmlReader.h"

class HttpServerResponse;

// The base of every S3 reply: the exchange's error and HTTP status and the
// Code of an XML error body. Made empty (no error, status 200) before the
// first exchange.
class S3Response : public CloudResponse {
 public:
  S3Response();
  explicit S3Response(const HttpServerResponse& response) : CloudResponse(response) {}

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
};
