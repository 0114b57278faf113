/*
 * Holds a message's body as shared, read-only bytes and keeps the headers that describe it in
 * step. The vector and JSON forms of setting a body both end in the shared-pointer overload, which
 * alone stores the bytes and writes the headers.
 */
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
  // A negative value turns into a large unsigned one, so the single comparison below catches both
  // ends of the range.
  const auto value = static_cast<uint32_t>(type);
  if (value >= kContentTypeCount) {
    ASSERT_FAILED();
    return kContentTypeNames[0];
  }
  return kContentTypeNames[value];
}

void HttpOutgoingMessage::SetBody(ByteVector&& body, HttpContentType type) {
  SetBody(body.empty() ? nullptr : std::make_shared<const ByteVector>(std::move(body)), type);
  body = ByteVector();
}

void HttpOutgoingMessage::SetBody(std::shared_ptr<const ByteVector> body, HttpContentType type) {
  if (body == nullptr || body->empty()) {
    if (!GetBody().empty()) ASSERT_FATAL();
    return;
  }
  body_ = std::move(body);
  // The size is read from body_, as the parameter is null once moved from.
  headers.Set("Content-Length", std::to_string(body_->size()));
  if (type != HttpContentType::NONE) headers.Set("Content-Type", GetContentTypeName(type));
}

const ByteVector& HttpOutgoingMessage::GetBody() const {
  static const ByteVector kNone;
  return body_ != nullptr ? *body_ : kNone;
}

void HttpOutgoingMessage::SetJsonBody(const char* text, size_t length) {
  // A null text counts as length 0 whatever length says, and so takes the empty-body path.
  SetBody(ByteVector(text, text != nullptr ? length : 0), HttpContentType::JSON);
}
