/*
 * Converts request methods to and from their names through one table indexed by the enum's value,
 * so the table's order must match the enum's.
 */
#include "net/http/HttpRequestType.h"

#include "logging/Log.h"

namespace {

const std::string kMethodNames[] = {"GET",    "HEAD",    "POST",  "PUT",        "LIST",
                                    "DELETE", "OPTIONS", "PATCH", "!!INVALID!!"};
constexpr uint32_t kInvalidMethod = static_cast<uint32_t>(HttpRequestType::INVALID);

}  // namespace

const std::string& HttpRequestTypeName(HttpRequestType type) {
  const auto value = static_cast<uint32_t>(type);
  // INVALID has an entry of its own, hence ">"; negative values wrap to large ones and are caught
  // too.
  if (value > kInvalidMethod) {
    ASSERT_FAILED();
    return kMethodNames[kInvalidMethod];
  }
  return kMethodNames[value];
}

HttpRequestType ParseHttpRequestType(std::string_view token) {
  // Stops before the placeholder entry, which is no method name.
  for (uint32_t value = 0; value < kInvalidMethod; ++value) {
    if (kMethodNames[value] == token) return static_cast<HttpRequestType>(value);
  }
  return HttpRequestType::INVALID;
}

bool IsModifyingRequestType(HttpRequestType type) {
  return type == HttpRequestType::POST || type == HttpRequestType::PUT ||
         type == HttpRequestType::DELETE || type == HttpRequestType::PATCH;
}
