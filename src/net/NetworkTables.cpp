#include "net/NetworkTables.h"

#include <cstring>

#include "logging/Log.h"

namespace {

const std::string kContentTypeNames[] = {"", "application/octet-stream", "application/json",
                                         "application/x-www-form-urlencoded",
                                         "application/directory"};
constexpr uint32_t kContentTypeCount = sizeof(kContentTypeNames) / sizeof(kContentTypeNames[0]);

const std::string kMethodNames[] = {"GET",    "HEAD",    "POST",  "PUT",        "LIST",
                                    "DELETE", "OPTIONS", "PATCH", "!!INVALID!!"};
constexpr uint32_t kInvalidMethod = static_cast<uint32_t>(HttpRequestType::INVALID);

}  // namespace

const std::string& HttpContentTypeName(HttpContentType type) {
  const auto value = static_cast<uint32_t>(type);
  if (value >= kContentTypeCount) {
    ASSERT_FAILED();
    return kContentTypeNames[0];
  }
  return kContentTypeNames[value];
}

const std::string& HttpRequestTypeName(HttpRequestType type) {
  const auto value = static_cast<uint32_t>(type);
  if (value > kInvalidMethod) {
    ASSERT_FAILED();
    return kMethodNames[kInvalidMethod];
  }
  return kMethodNames[value];
}

HttpRequestType HttpRequestTypeFromName(const char* token, size_t length) {
  for (uint32_t value = 0; value < kInvalidMethod; ++value) {
    const std::string& name = kMethodNames[value];
    if (name.size() == length && memcmp(name.data(), token, length) == 0) {
      return static_cast<HttpRequestType>(value);
    }
  }
  return HttpRequestType::INVALID;
}

namespace Socks5 {

namespace {

ByteVector Bytes(std::initializer_list<uint8_t> bytes) {
  return ByteVector(std::data(bytes), bytes.size());
}

}  // namespace

const ByteVector& Greeting() {
  static const ByteVector bytes = Bytes({0x05, 0x01, 0x00});
  return bytes;
}

const ByteVector& MethodReply() {
  static const ByteVector bytes = Bytes({0x05, 0x00});
  return bytes;
}

const ByteVector& ConnectionRefusedReply() {
  static const ByteVector bytes = Bytes({0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  return bytes;
}

const ByteVector& SuccessReply() {
  static const ByteVector bytes = Bytes({0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0});
  return bytes;
}

const ByteVector& BindRequest() {
  return ConnectionRefusedReply();
}

}  // namespace Socks5
