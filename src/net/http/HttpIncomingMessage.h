#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/SyncError.h"
#include "net/http/HttpHeaderMap.h"
#include "util/ByteVector.h"

// An HTTP/1.x message received over a connection, fed its bytes as they
// arrive: the start line (read by the subclass), the header block, then the
// body by Content-Length or chunked. The first failure is kept as a code and
// a text, and the completion function runs exactly once when the message is
// done. What arrives after that is discarded.
//
// The bytes come from outside: a header block above kMaxHeaderBytes, or a
// body above the limit the caller gives, fails the message rather than
// growing without end.
//
// Threads: the thread that feeds it (its connection's network thread).
class HttpIncomingMessage {
 public:
  static constexpr size_t kMaxHeaderBytes = 65536;
  using Completion = std::function<void(HttpIncomingMessage*)>;

  HttpIncomingMessage(Completion completion, uint64_t bodyLimit);
  // A message that only carries an error.
  HttpIncomingMessage(SYNC_ERROR code, std::string text);
  virtual ~HttpIncomingMessage() = default;
  HttpIncomingMessage(const HttpIncomingMessage&) = delete;
  HttpIncomingMessage& operator=(const HttpIncomingMessage&) = delete;

  // Takes what it needs of bytes and advances the view past it.
  void Consume(std::span<const uint8_t>* bytes);
  // Ends the message: complete when the parser reached the end by itself,
  // false when it is ended from outside. A message still short of its
  // headers or its Content-Length records why.
  void Finish(bool complete);
  // Records SE_HTTP_CLIENT_ERROR with text and ends the message.
  void SetError(std::string text);

  // The value of the header, or an empty text.
  const std::string& GetHeader(std::string_view name) const;
  bool HeaderEquals(const char* name, const char* value) const;
  std::string GetBodyString() const;
  // No error, and no "Connection" of exactly "close".
  bool IsKeepAlive() const;

  SYNC_ERROR GetError() const { return error_; }
  const std::string& GetErrorText() const { return errorText_; }
  bool IsCompleted() const { return completed_; }
  const ByteVector& GetBody() const { return body_; }
  const HttpHeaderMap& GetHeaders() const { return headers_; }

 protected:
  virtual void Complete();
  // False when the start line was read already; otherwise reads (part of)
  // it from bytes.
  virtual bool ReadStartLine(std::span<const uint8_t>* bytes) = 0;
  virtual bool ExpectsBody() const { return contentLength_ != 0; }
  // Appends up to the next line feed to the line buffer: true when a line
  // is complete (its CR and LF stripped). False also once the header block
  // has outgrown its bound, which fails the message.
  bool ReadLine(std::span<const uint8_t>* bytes);
  // Records a failure unless one is recorded.
  void RecordError(SYNC_ERROR code, std::string text);

  std::string lineBuffer_;
  bool chunked_ = false;
  int64_t contentLength_ = 0;

 private:
  void ReadHeaders(std::span<const uint8_t>* bytes);
  // False when the header line ended the block.
  bool ParseHeaderLine(const std::string& line);
  void OnHeadersComplete();
  void ReadKnownLength(std::span<const uint8_t>* bytes);
  void ReadChunks(std::span<const uint8_t>* bytes);

  SYNC_ERROR error_ = SE_NO_ERROR;
  std::string errorText_;
  ByteVector body_;
  HttpHeaderMap headers_;
  bool headersComplete_ = false;
  bool completed_ = false;
  Completion completion_;
  uint64_t bodyLimit_ = 0;
  // Bytes of the start line and header block so far.
  size_t headerBytes_ = 0;
  // Bytes of the current chunk still to come; 0 between chunks.
  uint64_t chunkLeft_ = 0;
};

// A response of the HTTP client: the status line, the status code (0 until
// read) and reason; no-body is set for HEAD requests.
class HttpServerResponse : public HttpIncomingMessage {
 public:
  using HttpIncomingMessage::HttpIncomingMessage;

  // An error is set, or the status is outside 200 to 299.
  bool IsStatusFailed() const;
  int32_t GetStatusCode() const { return status_; }
  const std::string& GetReason() const { return reason_; }
  void SetNoBody(bool noBody) { noBody_ = noBody; }

 protected:
  bool ReadStartLine(std::span<const uint8_t>* bytes) override;
  bool ExpectsBody() const override;

 private:
  int32_t status_ = 0;
  std::string reason_;
  bool noBody_ = false;
  bool statusRead_ = false;
};
