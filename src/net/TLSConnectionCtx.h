#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "net/BaseTLSConnectionCtx.h"
#include "util/ByteVector.h"

// A TLS session over the library's two memory BIOs (network to library, and
// library to network), with the agent's fixed suites. With verifyPeer the
// peer must present a certificate that verifies against the trusted CA
// certificates of caPath (the standard locations when empty); a subclass may
// put its own check in the library's place.
//
// Threads: as BaseTLSConnectionCtx; the library's error queue is per thread,
// which ReportError relies on.
class TLSConnectionCtx : public BaseTLSConnectionCtx {
 public:
  // One buffer serves every read, so ciphertext leaves in pieces of at most
  // this size.
  static constexpr size_t kReadBufferSize = 16384;
  // The TLS 1.2 suites offered; TLS 1.3 keeps the library's own.
  static constexpr const char* kCipherList =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256:"
      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:AES256-GCM-SHA384";

  TLSConnectionCtx(Listener* listener, std::string caPath, bool verifyPeer);
  ~TLSConnectionCtx() override;

  bool IsEstablished() const override { return initialised_ && handshakeDone_; }
  bool Init() override;
  void Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Decrypt(const void* data, size_t* length, EncryptHandlerReturnPipe* pipe) override;
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe) override;
  size_t Shutdown(EncryptHandlerReturnPipe* pipe) override;
  std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const override {
    return peerCertificate_;
  }

  // Moves the library's pending ciphertext to the pipe; the bytes moved.
  size_t Flush(EncryptHandlerReturnPipe* pipe);
  // Records the library's earliest queued error (its text and kind), tells
  // the pipe (OnError) and empties the queue.
  void ReportError(EncryptHandlerReturnPipe* pipe);
  // Captures the certificate the peer presented; false when not initialised
  // or the peer has presented none (yet).
  bool FetchPeerCertificate();

 protected:
  using VerifyCallback = int (*)(X509_STORE_CTX* store, void* context);

  // Init with callback (may be null) in the library's place for verifying
  // the peer's chain; it gets this context as its argument.
  bool InitWith(VerifyCallback callback);
  bool IsInitialised() const { return initialised_; }
  SSL* GetSsl() const { return ssl_; }

 private:
  void FreeLibraryObjects();
  // Delivers what the session can decrypt now; the bytes delivered.
  size_t ReadPlaintext(EncryptHandlerReturnPipe* pipe);
  // Hands the waiting plaintext to the session again.
  void WriteUnsent(EncryptHandlerReturnPipe* pipe);

  ByteVector readBuffer_;
  std::string caPath_;
  bool initialised_ = false;
  bool handshakeDone_ = false;
  SSL_CTX* sslContext_ = nullptr;
  SSL* ssl_ = nullptr;
  // Owned by ssl_ once it holds them.
  BIO* input_ = nullptr;
  BIO* output_ = nullptr;
  // Plaintext written while the session could not take it (a renegotiation
  // in the middle); it goes before anything written later.
  ByteVector unsent_;
};
