#pragma once

#include <cstdint>
#include <string>

#include "net/NetworkTables.h"
#include "net/http/HttpHeaderMap.h"
#include "net/util/parsed_url.h"
#include "util/ByteVector.h"

// A message the agent sends: its header fields and its body.
class HttpOutgoingMessage {
 public:
  virtual ~HttpOutgoingMessage() = default;

  // Takes the body; a type other than NONE sets "Content-Type" to its text.
  void SetBody(ByteVector body, HttpContentType contentType);
  const ByteVector& GetBody() const { return body_; }

  HttpHeaderMap headers;

 private:
  ByteVector body_;
};

// An outgoing request: its method and its parsed URL. A URL with user
// information sends it as Basic authorisation.
class HttpRequest : public HttpOutgoingMessage {
 public:
  HttpRequest(HttpRequestType method, const char* url);

  HttpRequestType GetMethod() const { return method_; }
  const parsed_url& GetUrl() const { return url_; }
  bool IsHttps() const { return url_.IsHttps(); }
  const std::string& GetHost() const { return url_.GetHost(); }
  // The request line, "Host", the header fields, "Content-Length" when
  // there is a body or the method sends one, the empty line and the body.
  std::string Serialize() const;

 private:
  HttpRequestType method_;
  parsed_url url_;
};
