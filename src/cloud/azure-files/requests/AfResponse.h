#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cloud/util/CloudResponse.h"

class HttpServerResponse;

// The base of every Azure Files reply: the exchange's error, HTTP status and
// the service's error Code. Made empty (no error, status 200) before the
// first exchange.
class AfResponse : public CloudResponse {
 public:
  AfResponse();
  explicit AfResponse(const HttpServerResponse& response) : CloudResponse(response) {}

  // A 2xx reply whose body does not carry what the request reads: fails
  // with SE_FS_CLOUD_ERROR and why (which may quote the service), cut as
  // CloudResponse::Cut does.
  void FailBody(const std::string& why);
};

// The wire forms of the "x-ms-file-*" values the requests write and read.
// No state: any thread.
namespace AfFileWire {

inline constexpr uint32_t kReadOnly = 0x1;
inline constexpr uint32_t kNone = 0x80;
// "preserve" instead of attributes.
inline constexpr uint32_t kKeepAttributes = 0xFFFFFFFF;

// The "x-ms-file-attributes" text of bits ("Directory" added for a folder).
// "None" is written only alone: the service refuses it beside another name.
std::string AttributesText(uint32_t bits, bool folder);
// The bits of the names of text, split at "|"; unknown names add nothing.
uint32_t ParseAttributes(std::string_view text);
// Whole seconds of an ISO 8601 time (fraction dropped); -1 when empty or
// unreadable.
int64_t ParseIsoTime(const std::string& text);
// Whole seconds of an RFC 1123 time; -1 when empty or unreadable.
int64_t ParseHttpTime(const std::string& text);
// A decimal file id; 0 when absent or out of range.
uint64_t ParseFileId(const std::string& text);

}  // namespace AfFileWire
