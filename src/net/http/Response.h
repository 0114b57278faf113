#pragma once

#include <cstdint>
#include <string>

#include "net/http/HttpOutgoingMessage.h"
#include "util/ByteVector.h"

namespace HttpServer {

// A response of the embedded server: status, reason phrase, headers and
// body, serialised into HTTP/1.1 bytes. Every response starts with
// "Cache-Control: no-cache, no-store, must-revalidate", "Connection:
// keep-alive" and "Content-Length: 0". Plain value of the thread that builds
// it until it is sent.
class Response : public HttpOutgoingMessage {
 public:
  // The reason is the table's phrase for status (empty when it has none).
  explicit Response(int32_t status);
  // A null reason takes the table's phrase.
  Response(int32_t status, const char* reason);
  // 200 "OK" with the body and "Content-Type" (empty for a null type).
  Response(ByteVector&& body, const char* contentType);
  Response(const std::string& body, const char* contentType);
  Response(Response&&) = default;
  Response& operator=(Response&&) = default;
  ~Response() override = default;

  // A null reason takes the table's phrase.
  void SetStatus(int32_t status, const char* reason = nullptr);
  void SetReasonFromStatus();
  void SetConnectionClose();
  void RemoveCacheControl();
  // "Content-Disposition" naming the agent's log file of this process.
  void SetLogAttachment();
  // A header name or value holding CR or LF (an echoed Host, say), which
  // would split the answer: such a response is never written.
  bool HasUnsafeHeader() const;
  ByteVector Serialize() const;

  int32_t GetStatus() const { return status_; }
  const std::string& GetReason() const { return reason_; }

 private:
  void SetDefaultHeaders();

  int32_t status_ = 0;
  std::string reason_;
};

}  // namespace HttpServer
