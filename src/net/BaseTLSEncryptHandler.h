#pragma once

#include <cstddef>
#include <memory>

#include "net/BaseTLSConnectionCtx.h"
#include "net/EncryptHandler.h"
#include "util/ByteVector.h"

// The encryption handler of a link protected by plain TLS (the console's):
// it runs one TLS session, keeps plaintext written before the handshake ends
// and sends it as the first application data, and turns the session's error
// kind into the link's error code. Always the client.
//
// Owned by its encryption pipe; network thread of the pipe's pool only.
class BaseTLSEncryptHandler : public EncryptHandler, public BaseTLSConnectionCtx::Listener {
 public:
  ~BaseTLSEncryptHandler() override;

  // The session keeps the client role whatever is asked.
  void SetServerMode(bool server) override;
  const char* Name() const override { return "TLS"; }
  // Before the handshake ends the data waits (false); after it, true.
  bool Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) override;
  DataPipeError GetError() const override;
  // Sends the plaintext that waited for the handshake.
  virtual void FlushOutput(EncryptHandlerReturnPipe* pipe);

  void OnHandshakeDone(EncryptHandlerReturnPipe* pipe) override;

 protected:
  // Takes the session, made but not initialised, and initialises it. When
  // that fails the handler keeps no session and its first Process fails the
  // link with SE_ENC_TLS_ERROR.
  explicit BaseTLSEncryptHandler(std::shared_ptr<BaseTLSConnectionCtx> context);

  std::shared_ptr<BaseTLSConnectionCtx> context_;

 private:
  ByteVector pending_;
};
