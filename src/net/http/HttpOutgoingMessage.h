#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/http/HttpHeaderMap.h"
#include "util/ByteVector.h"

// Body content types, named by value in outgoing messages.
enum class HttpContentType : int32_t {
  NONE = 0,
  OCTET_STREAM = 1,
  JSON = 2,
  FORM = 3,
  DIRECTORY = 4,
};

// A message the agent sends: its header fields and its body. The body moves
// in and out without a copy, and can be shared with its owner, which keeps
// it for the next attempt of a request. Plain value: the thread that holds
// it.
class HttpOutgoingMessage {
 public:
  HttpOutgoingMessage() = default;
  HttpOutgoingMessage(HttpOutgoingMessage&&) = default;
  HttpOutgoingMessage& operator=(HttpOutgoingMessage&&) = default;
  virtual ~HttpOutgoingMessage() = default;

  // The Content-Type text of a type ("" for NONE). A value outside the table
  // is a non-fatal assertion and gives "".
  static const std::string& GetContentTypeName(HttpContentType type);

  // Takes the body and sets "Content-Length" to its size; a type other than
  // NONE sets "Content-Type". An empty body leaves a message without one
  // untouched; replacing a body by an empty one is a caller's error (fatal).
  void SetBody(ByteVector&& body, HttpContentType type);
  // As SetBody, the bytes shared with whoever else holds them, unchanged
  // while the message is sent; none (nullptr) as an empty body.
  void SetBody(std::shared_ptr<const ByteVector> body, HttpContentType type);
  // A copy of the text as a JSON body.
  void SetJsonBody(const char* text, size_t length);
  const ByteVector& GetBody() const;
  // The body, moved out (nullptr for none); the message is left without one.
  std::shared_ptr<const ByteVector> TakeBody() { return std::move(body_); }

  HttpHeaderMap headers;
  // The request and its response go to the HTTP debug log.
  bool log = true;
  // The response's log shows only its body's size.
  bool hide_response_body = false;
  // The request's log shows no query: its URL is a capability.
  bool hide_query = false;

 private:
  std::shared_ptr<const ByteVector> body_;
};
