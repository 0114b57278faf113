#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/util/CloudResponse.h"
#include "cloud/util/XmlReader.h"
#include "util/ByteVector.h"

class HttpServerResponse;

// The base of every Azure Blob reply: the exchange's error, HTTP status and
// the service's error Code. Made empty (no error, status 200) before the
// first exchange. The helpers read the reply fields the requests share.
class AzResponse : public CloudResponse {
 public:
  AzResponse();
  explicit AzResponse(const HttpServerResponse& response) : CloudResponse(response) {}

  // "ETag" without the double quotes around it.
  static std::string ReadEtag(const HttpServerResponse& response);
  // An RFC 1123 time in whole seconds; -1 when absent or unreadable.
  static int64_t ReadTime(std::string_view text);
  // The Base64 digest of header name; empty when absent or not Base64.
  static ByteVector ReadDigest(const HttpServerResponse& response, std::string_view name);

  // A successful reply whose body is not what the request reads; message
  // (which may quote the service) is cut as CloudResponse::Cut does.
  void FailBody(const std::string& message);
  // The root element rootName of text (the body's own modifiable copy,
  // which must outlive the tree); null, with the reply failed, when the text
  // does not parse or has another root.
  rapidxml::xml_node* ParseRoot(rapidxml::xml_document& document, std::string& text,
                                std::string_view rootName);
  // The text of parent's first child name; empty without one.
  static std::string ChildText(rapidxml::xml_node* parent, std::string_view name);
};
