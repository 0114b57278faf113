#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/EncryptHandlerPipe.h"
#include "net/http/Request.h"
#include "util/ByteVector.h"

namespace HttpServer {

// The TLS layer of a connection while HTTPS is forced: speaks TLS with the
// web UI's certificate, and answers a client that speaks plain HTTP instead
// with a redirect to the same host over https, then closes. Until the first
// decrypted bytes it keeps a copy of what it received, so that a plain
// request can be read from its start once the TLS handler has given up on it.
// A handshake gets kHandshakeSeconds from the connection's start; the
// request time-out of the connection above holds after it.
//
// Threads: the service pool's network thread.
class HttpsOrRedirectPipe : public EncryptHandlerPipe {
 public:
  // Bytes kept for a plain request at most: a longer head is no request.
  static constexpr size_t kMaxRecordedBytes = 65536;
  // A TLS handshake not done within this many seconds closes the
  // connection: a stalled one holds a connection of its address's few.
  static constexpr int64_t kHandshakeSeconds = 10;

  HttpsOrRedirectPipe(ConnectionPool* pool, std::unique_ptr<EncryptHandler> handler);
  ~HttpsOrRedirectPipe() override;

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  // Connected: the handshake's clock starts.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // Decrypted bytes: TLS is established, nothing more is recorded.
  void DeliverUp(const void* data, size_t length) override;
  // The TLS handler failed: the client speaks plain HTTP.
  void OnError() override;

  bool IsPlainMode() const { return plainMode_; }
  bool IsRecording() const { return recording_; }

 private:
  void FeedPlain(std::span<const uint8_t> bytes);
  // The plain request's completion.
  void SendRedirect();

  ByteVector recorded_;
  bool recording_ = true;
  std::unique_ptr<Request> plainRequest_;
  bool plainMode_ = false;
  bool redirected_ = false;
};

}  // namespace HttpServer
