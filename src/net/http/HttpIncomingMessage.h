#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/SyncError.h"
#include "net/DataPipe.h"
#include "net/http/HttpHeaderMap.h"
#include "util/ByteVector.h"

class ErrorInfo;

class ConnectionPool;
class HttpClientConnection;
class HttpRequest;
class WorkerPool;

// An HTTP/1.x message received over a connection, fed its bytes as they
// arrive: the start line (read by the subclass), the header block, then the
// body by Content-Length, chunked, or (a response without either) until the
// stream ends. Known-length bodies and chunks are read by the transport
// straight into the body through the continuation's region. A gzip body is
// inflated when it is complete: in place when small, on the worker pool
// when it has kAsyncUnzipBytes or more. The first failure is kept as a code
// and a text, and the completion function runs exactly once when the message
// is done; what arrives after that is discarded.
//
// The bytes come from outside: a header block above kMaxHeaderBytes, a bad
// chunk size, a gzip body that does not inflate, or a body (before or after
// inflation) above the caller's limit fails the message rather than
// growing without end or passing damaged data on.
//
// Threads: the network thread of its pool (parsing, Finish, the completion
// and CancelUnzip); only the inflation of a large body runs on a worker, on
// a copy of nothing but the body.
class HttpIncomingMessage {
 public:
  class Unzip;
  static constexpr size_t kMaxHeaderBytes = 65536;
  static constexpr size_t kAsyncUnzipBytes = 51200;
  // A body of unknown length grows by doubling up to this size, then gets
  // room up to its limit at once (ReserveBody).
  static constexpr size_t kDoublingBytes = 1 << 20;
  using Completion = std::function<void(HttpIncomingMessage*)>;

  // pool: where a large body's inflation hands its result back; without a
  // pool or a worker pool (SetWorkers) every body is inflated in place.
  HttpIncomingMessage(Completion completion, ConnectionPool* pool, uint64_t bodyLimit);
  // A message that only carries an error.
  HttpIncomingMessage(SYNC_ERROR code, std::string text);
  virtual ~HttpIncomingMessage();
  HttpIncomingMessage(const HttpIncomingMessage&) = delete;
  HttpIncomingMessage& operator=(const HttpIncomingMessage&) = delete;

  // Takes what it needs of bytes and advances the view past it. With next,
  // the body's bytes of known length go to the region it names: true when
  // the caller must put its resume callback into next, which the transport
  // calls once the region is full and which calls Consume with no bytes.
  // Without next every byte passes through bytes.
  bool Consume(std::span<const uint8_t>* bytes, SocketPipe::WriteContinue* next = nullptr);
  // Ends the message: complete when the parser reached the end by itself, or
  // when the stream ended a body that is read until then; false when it is
  // ended from outside. A message short of its headers or its body records
  // why. While an inflation runs it waits for it.
  void Finish(bool complete);
  // Records SE_HTTP_CLIENT_ERROR with text (unless an error is recorded) and
  // ends the message; nothing while an inflation runs.
  void SetError(std::string text);
  // A body beyond the limit: the message ends cut short where CutBodyAt
  // asked for it, else fails (SetError).
  void BodyTooLarge();
  // Drops a running inflation's result; the owner calls it when its
  // connection closes.
  void CancelUnzip();
  void SetWorkers(std::weak_ptr<WorkerPool> workers) { workers_ = std::move(workers); }
  // Takes back a region the transport has not filled yet, keeping the bytes
  // it wrote: the owner calls it (Finish does) before the message or the
  // transport's record goes, so that no byte lands in a body that is gone.
  void ReleaseRegion();
  // The same once the transport's record is gone (its pipe closed and
  // deleted): only the bytes the message took itself stay.
  void ForgetRegion();

  // The value of the header, or an empty text.
  const std::string& GetHeader(std::string_view name) const;
  bool HeaderEquals(const char* name, const char* value) const;
  std::string GetBodyString() const;
  // No error, a body that did not run until the stream's end, and no
  // "Connection: close" (in any letter case).
  bool IsKeepAlive() const;
  // The headers are read and the body lasts until the stream ends.
  bool ReadsUntilClose() const { return headersComplete_ && untilClose_; }
  // The status line and every header are read.
  bool IsHeadComplete() const { return headersComplete_; }
  bool IsInflating() const { return unzip_ != nullptr; }

  SYNC_ERROR GetError() const { return error_; }
  const std::string& GetErrorText() const { return errorText_; }
  bool IsCompleted() const { return completed_; }
  // Body bytes received so far, those the transport has written straight into
  // a named region included. Network thread.
  uint64_t BodyBytesReceived() const;
  const ByteVector& GetBody() const { return body_; }
  ByteVector& GetBody() { return body_; }
  const HttpHeaderMap& GetHeaders() const { return headers_; }

 protected:
  virtual void Complete();
  // False when the start line was read already; otherwise reads (part of)
  // it from bytes.
  virtual bool ReadStartLine(std::span<const uint8_t>* bytes) = 0;
  virtual bool ExpectsBody() const { return contentLength_ != 0; }
  // Before the body: at most limit bytes of it are read; a longer body ends
  // the message there, complete with what was read, and its connection.
  void CutBodyAt(uint64_t limit) {
    cutLimit_ = limit;
    bodyLimit_ = std::min(bodyLimit_, limit);
  }
  // Each line of the header block as received, before it is read, the empty
  // line that ends the block excepted.
  virtual void OnHeaderLine(std::string_view /*line*/) {}
  // The header block is read and the body's framing not yet taken from it:
  // false when the message failed here.
  virtual bool AcceptHeaders() { return true; }
  // Appends up to the next line feed to the line buffer: true when a line
  // is complete (its CR and LF stripped). False also once the header block
  // has outgrown its bound, which fails the message. Under strict framing a
  // line must end in CR LF, of which only that one CR is stripped.
  bool ReadLine(std::span<const uint8_t>* bytes);
  // Records a failure unless one is recorded.
  void RecordError(SYNC_ERROR code, std::string text);
  // Replaces the code, whatever was recorded.
  void OverrideError(SYNC_ERROR code) { error_ = code; }
  bool HasCompletion() const { return static_cast<bool>(completion_); }
  bool HasContentLength() const { return hasContentLength_; }
  // Consume stops at the message's end and leaves what follows in its
  // bytes (the next request of a kept-alive connection).
  void SetKeepsFollowingBytes() { keepsFollowingBytes_ = true; }
  // Only the framing every reader takes the same way (a server's requests,
  // RFC 9112): lines end in CR LF, a chunk's size is hexadecimal digits
  // followed by nothing or its extensions, and its data by CR LF; anything
  // else fails the message.
  void SetStrictFraming() { strictFraming_ = true; }

  std::string lineBuffer_;
  bool chunked_ = false;
  int64_t contentLength_ = 0;

 private:
  friend class Unzip;

  void ReadHeaders(std::span<const uint8_t>* bytes);
  // False when the header line ended the block.
  bool ParseHeaderLine(const std::string& line);
  void OnHeadersComplete();
  bool ReadKnownLength(std::span<const uint8_t>* bytes, SocketPipe::WriteContinue* next);
  // The region of length bytes at offset of the body, for the transport.
  void NameRegion(SocketPipe::WriteContinue* next, size_t offset, size_t length);
  void ReadUntilClose(std::span<const uint8_t>* bytes);
  // Room for needed bytes of a body whose length is not known. Doubling
  // holds the old block and the new one at once, up to three times the
  // body; room up to the limit that is never written costs address space,
  // not memory. needed is within the limit.
  void ReserveBody(size_t needed);
  void ReadChunks(std::span<const uint8_t>* bytes, SocketPipe::WriteContinue* next);
  // The body's inflation, in place or handed to a worker: false while a
  // worker has it.
  bool InflateBody(bool complete);
  void SetInflatedBody(ByteVector&& body, SYNC_ERROR code, std::string text, bool complete);

  SYNC_ERROR error_ = SE_NO_ERROR;
  std::string errorText_;
  ByteVector body_;
  HttpHeaderMap headers_;
  bool headersComplete_ = false;
  bool gzipPending_ = false;
  bool hasContentLength_ = false;
  bool untilClose_ = false;
  bool completed_ = false;
  bool keepsFollowingBytes_ = false;
  Completion completion_;
  std::shared_ptr<Unzip> unzip_;
  ConnectionPool* pool_ = nullptr;
  std::weak_ptr<WorkerPool> workers_;
  uint64_t bodyLimit_ = 0;
  // CutBodyAt's limit (0: none), and whether the body was cut there.
  uint64_t cutLimit_ = 0;
  bool cutShort_ = false;
  // Bytes of the start line and header block so far.
  size_t headerBytes_ = 0;
  // Without a region: bytes of the current chunk still to come.
  uint64_t chunkLeft_ = 0;
  bool strictFraming_ = false;
  // Strict framing: a chunk's data was announced, and its line end is due.
  bool chunkEndDue_ = false;
  // A region handed to the transport is not known to be full yet; the body's
  // bytes before regionStart_ are.
  bool regionPending_ = false;
  size_t regionStart_ = 0;
  SocketPipe::WriteContinue* region_ = nullptr;
};

// The inflation of one large body on a worker. The message holds the one
// owning reference; the result comes back to the pool's network thread
// through a weak one and is applied only while the back-reference is set.
class HttpIncomingMessage::Unzip : public std::enable_shared_from_this<Unzip> {
 public:
  void ProcessNT(ByteVector&& body, HttpIncomingMessage* message, bool complete);

 private:
  friend class HttpIncomingMessage;
  HttpIncomingMessage* message_ = nullptr;
};

// A response of the HTTP client: the status line, the status code (0 until
// read) and reason. HEAD, 204 and 304 responses have no body; one with
// neither length nor chunks is read until the stream ends. Completing logs
// the response (category 1) unless its request asked not to, with secrets of
// JSON bodies masked.
class HttpServerResponse : public HttpIncomingMessage {
 public:
  // Larger JSON bodies are logged by their size.
  static constexpr size_t kMaxLoggedJsonBytes = 0x1FFFF;
  // The bare parser: a response to no particular request.
  HttpServerResponse(Completion completion, ConnectionPool* pool, uint64_t bodyLimit);
  // The response the client makes for each request it sends.
  HttpServerResponse(Completion completion, const HttpRequest& request,
                     HttpClientConnection* connection, uint64_t bodyLimit);
  // A response made locally for a failure: the code and its message.
  HttpServerResponse(SYNC_ERROR code, const std::string& message);
  // A response made locally with a status and a message.
  HttpServerResponse(int32_t status, const std::string& message);

  // The error has a system error, a code or an HTTP status outside 200-299,
  // or status is outside 200-299.
  static bool IsFailed(int32_t status, const ErrorInfo& error);
  // An error is set, or the status is outside 200 to 299.
  bool IsStatusFailed() const;
  // The S3 retry's marker: SE_NET_REQUEST_RESTART, status and text kept.
  void SetFixedError();
  int32_t GetStatusCode() const { return status_; }
  const std::string& GetReason() const { return reason_; }
  void SetNoBody(bool noBody) { noBody_ = noBody; }
  // The response's log text: status, headers and body or its size.
  std::string ReportText() const;

 protected:
  void Complete() override;
  bool ReadStartLine(std::span<const uint8_t>* bytes) override;
  bool ExpectsBody() const override;

 private:
  int32_t status_ = 0;
  std::string reason_;
  bool noBody_ = false;
  bool statusRead_ = false;
  // The body limit of an answer whose status is outside 200-299; 0: none.
  uint64_t errorBodyLimit_ = 0;
  bool log_ = true;
  bool hideBody_ = false;
  std::string display_;
  HttpClientConnection* connection_ = nullptr;
};

// The gzip inflation of an HTTP body, bounded by limit: SE_NO_ERROR with the
// inflated bytes, else SE_HTTP_CLIENT_ERROR with its text. Any thread.
SYNC_ERROR InflateHttpBody(const ByteVector& body, uint64_t limit, ByteVector* out,
                           std::string* text);

// The retry decision of the cloud request loop: transport failures (every
// error but shutting down and a missing object), 5xx, 408, 423, 429 and the
// caller's further statuses are retried. Any thread.
bool IsRetryableCloudError(int32_t status, SYNC_ERROR error, const std::set<int32_t>& further);
