#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "util/ByteVector.h"

class EncryptHandlerReturnPipe;
class X509SyncCertificate;

// Why a TLS session failed, from the first error the library queued.
enum class TLSErrorKind : uint8_t {
  kNone = 0,
  kCertificateExpired = 1,
  kCertificateRevoked = 2,
  kCertificateUnknown = 3,
  kNoCertificate = 4,
  kVerifyFailed = 5,
  kOther = 6,
};

// One TLS session held entirely in memory: ciphertext comes in through
// Process and Decrypt and leaves through the return pipe's WriteDown,
// plaintext goes up through DeliverUp. It never touches a socket.
//
// Owned by a TLS encryption handler and used only on the network thread of
// the pool that owns the handler's pipe; no locks. The role and the listener
// are set once, before Init.
class BaseTLSConnectionCtx {
 public:
  enum Role : uint8_t { kClient = 0, kServer = 1 };

  // Told when the handshake completes.
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnHandshakeDone(EncryptHandlerReturnPipe* pipe) = 0;
  };

  virtual ~BaseTLSConnectionCtx() = default;
  BaseTLSConnectionCtx(const BaseTLSConnectionCtx&) = delete;
  BaseTLSConnectionCtx& operator=(const BaseTLSConnectionCtx&) = delete;

  // Initialised and the handshake done.
  virtual bool IsEstablished() const = 0;
  virtual void SetServerMode(uint8_t role) { role_ = role; }
  // Builds the library objects; true on success, also when already built.
  virtual bool Init() = 0;
  // Plaintext from above into the session. What the session cannot take now
  // (a handshake in the middle) waits and leaves, in order, as soon as it can.
  virtual void Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) = 0;
  // Wire bytes after the handshake; *length becomes the count of plaintext
  // bytes delivered, and the answer is whether there were any.
  virtual bool Decrypt(const void* data, size_t* length, EncryptHandlerReturnPipe* pipe) = 0;
  // One handshake step over the bytes received so far, which it consumes
  // from the front of input; true once the session is established.
  virtual bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe) = 0;
  // Sends the close notification; the bytes flushed.
  virtual size_t Shutdown(EncryptHandlerReturnPipe* pipe) = 0;
  virtual std::shared_ptr<X509SyncCertificate> GetPeerCertificate() const = 0;

  uint8_t GetRole() const { return role_; }
  TLSErrorKind GetErrorKind() const { return errorKind_; }
  // The library's reason text of the failure with its code in parentheses.
  const std::string& GetErrorText() const { return errorText_; }
  void SetListener(Listener* listener) { listener_ = listener; }

 protected:
  explicit BaseTLSConnectionCtx(bool verifyPeer) : verifyPeer_(verifyPeer) {}

  uint8_t role_ = kClient;
  // Set by the first failure and never cleared.
  TLSErrorKind errorKind_ = TLSErrorKind::kNone;
  // When false the peer's certificate is not checked at all.
  bool verifyPeer_;
  Listener* listener_ = nullptr;
  std::string errorText_;
  // The certificate the peer presented, once fetched.
  std::shared_ptr<X509SyncCertificate> peerCertificate_;
};
