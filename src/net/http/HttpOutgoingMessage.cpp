#include "net/http/HttpOutgoingMessage.h"

#include <string>
#include <utility>

#include "logging/Log.h"

namespace {

const std::string kContentTypeNames[] = {"", "application/octet-stream", "application/json",
                                         "application/x-www-form-urlencoded",
                                         "application/directory"};
constexpr uint32_t kContentTypeCount = sizeof(kContentTypeNames) / sizeof(kContentTypeNames[0]);

}  // namespace

const std::string& HttpOutgoingMessage::GetContentTypeName(HttpContentType type) {
  const auto value = static_cast<uint32_t>(type);
  if (value >= kContentTypeCount) {
    ASSERT_FAILED();
    return kContentTypeNames[0];
  }
  return kContentTypeNames[value];
}

void HttpOutgoingMessage::SetBody(ByteVector&& body, HttpContentType type) {
  if (body.empty()) {
    if (!body_.empty()) ASSERT_FATAL();
    return;
  }
  body_ = std::move(body);
  body = ByteVector();
  headers.Set("Content-Length", std::to_string(body_.size()));
  if (type != HttpContentType::NONE) headers.Set("Content-Type", GetContentTypeName(type));
}

void HttpOutgoingMessage::SetJsonBody(const char* text, size_t length) {
  SetBody(ByteVector(text, text != nullptr ? length : 0), HttpContentType::JSON);
}
