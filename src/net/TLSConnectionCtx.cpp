/*
 * Runs a TLS session that has no socket of its own: ciphertext enters through input_, and what the
 * library writes to output_ goes out through Flush to the pipe given with the call. InitWith must
 * succeed first; Process then drives the handshake until it answers true, after which Encrypt and
 * Decrypt carry application data. Plaintext the session can't take during a renegotiation waits in
 * unsent_, which the next Encrypt or Decrypt tries again. The first classified failure stays in
 * errorKind_ and stops further handshake steps.
 */
#include "net/TLSConnectionCtx.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "crypto/CryptoFactory.h"
#include "crypto/CryptoLibrary.h"
#include "crypto/X509SyncCertificate.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/EncryptHandlerReturnPipe.h"

namespace {

constexpr int kVerifyDepth = 9;
constexpr long kSessionTimeoutSeconds = 36000;

// The BIO calls take an int, so 3221225472 is cut to 2147483647; callers go on by the count the
// library answers, not by the length they had.
int ClampToInt(size_t length) {
  return static_cast<int>(std::min<size_t>(length, INT_MAX));
}

const char* WriteErrorName(int code) {
  switch (code) {
    case SSL_ERROR_WANT_READ:
      return "WANT_READ";
    case SSL_ERROR_WANT_WRITE:
      return "WANT_WRITE";
    case SSL_ERROR_WANT_ACCEPT:
      return "WANT_ACCEPT";
    default:
      return "UNKNOWN";
  }
}

bool SessionBusy(int code) {
  return code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE;
}

TLSErrorKind ClassifyError(unsigned long code) {
  if (code == 0) return TLSErrorKind::kNone;
  // Reason numbers are unique only within one library, so the library part is checked before the
  // switch reads the reason.
  if (ERR_SYSTEM_ERROR(code) || ERR_GET_LIB(code) != ERR_LIB_SSL) return TLSErrorKind::kOther;
  switch (ERR_GET_REASON(code)) {
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
      return TLSErrorKind::kCertificateExpired;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
      return TLSErrorKind::kCertificateRevoked;
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
      return TLSErrorKind::kCertificateUnknown;
    case SSL_R_SSLV3_ALERT_NO_CERTIFICATE:
      return TLSErrorKind::kNoCertificate;
    case SSL_R_CERTIFICATE_VERIFY_FAILED:
      return TLSErrorKind::kVerifyFailed;
    default:
      return TLSErrorKind::kOther;
  }
}

}  // namespace

TLSConnectionCtx::TLSConnectionCtx(Listener* listener, std::string caPath, bool verifyPeer)
    : BaseTLSConnectionCtx(verifyPeer), caPath_(std::move(caPath)) {
  listener_ = listener;
  readBuffer_.resize(kReadBufferSize);
}

TLSConnectionCtx::~TLSConnectionCtx() {
  FreeLibraryObjects();
}

// Both library calls accept null and the pointers are nulled afterwards, so this may run on a
// half-made context and again in the destructor.
void TLSConnectionCtx::FreeLibraryObjects() {
  // The BIOs go with the SSL object that holds them.
  SSL_free(ssl_);
  SSL_CTX_free(sslContext_);
  ssl_ = nullptr;
  sslContext_ = nullptr;
  input_ = nullptr;
  output_ = nullptr;
}

bool TLSConnectionCtx::Init() {
  return InitWith(nullptr);
}

bool TLSConnectionCtx::InitWith(VerifyCallback callback) {
  if (initialised_) return true;
  InitCryptoLibrary();
  sslContext_ = SSL_CTX_new(TLS_method());
  if (sslContext_ == nullptr) {
    LogMessage(LogCategory::kTls, "TLS: can't initialize OpenSSL context: %s",
               GetOpenSslErrors().c_str());
    return false;
  }
  SSL_CTX_set_options(sslContext_, SSL_OP_NO_SSLv3);
  if (SSL_CTX_set_cipher_list(sslContext_, kCipherList) != 1) {
    FreeLibraryObjects();
    LogMessage(LogCategory::kTls, "TLS: %s", GetOpenSslErrors().c_str());
    return false;
  }
  SSL_CTX_set_verify_depth(sslContext_, kVerifyDepth);
  SSL_CTX_set_timeout(sslContext_, kSessionTimeoutSeconds);
  if (verifyPeer_) {
    LoadTrustedCaCertificates(sslContext_, caPath_);
    SSL_CTX_set_verify(sslContext_,
                       SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT | SSL_VERIFY_CLIENT_ONCE,
                       nullptr);
    if (callback != nullptr) {
      // The context keeps this raw pointer, so the object must stay at its address while the
      // session can still run a handshake.
      SSL_CTX_set_cert_verify_callback(sslContext_, callback, this);
    }
  } else {
    SSL_CTX_set_verify(sslContext_, SSL_VERIFY_NONE, nullptr);
  }
  SSL_CTX_set_read_ahead(sslContext_, 1);
  SSL_CTX_set_options(sslContext_, SSL_OP_NO_COMPRESSION);
  // A write the session could not take is retried from unsent_, which may
  // have moved and grown since.
  SSL_CTX_set_mode(sslContext_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // SSL_new copies settings such as the options, mode and verify flags from the context, so they
  // must be set before it.
  ssl_ = SSL_new(sslContext_);
  BIO* input = BIO_new(BIO_s_mem());
  BIO* output = BIO_new(BIO_s_mem());
  if (ssl_ != nullptr && input != nullptr && output != nullptr) {
    SSL_set_bio(ssl_, input, output);
    input_ = input;
    output_ = output;
    initialised_ = true;
    return true;
  }
  // SSL_set_bio has not run on this path, so SSL_free doesn't reach the BIOs and they are freed by
  // hand; BIO_free accepts null for one that could not be made.
  FreeLibraryObjects();
  BIO_free(input);
  BIO_free(output);
  LogMessage(LogCategory::kTls, "TLS: error during initialization");
  ASSERT_FAILED();
  return false;
}

size_t TLSConnectionCtx::Flush(EncryptHandlerReturnPipe* pipe) {
  size_t total = 0;
  if (output_ == nullptr) return 0;
  // With 40000 bytes pending, the passes move 16384, 16384 and 7232 bytes.
  while (BIO_ctrl_pending(output_) > 0) {
    const int count = BIO_read(output_, readBuffer_.data(), ClampToInt(readBuffer_.size()));
    if (count <= 0) break;
    pipe->WriteDown(readBuffer_.data(), static_cast<size_t>(count));
    total += static_cast<size_t>(count);
  }
  return total;
}

void TLSConnectionCtx::Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  if ((data == nullptr) != (length == 0)) ASSERT_FAILED();
  if (ssl_ == nullptr || data == nullptr || length == 0) return;
  const auto* bytes = static_cast<const unsigned char*>(data);
  // Waiting bytes must leave first to keep the stream's order, so new ones join the end. The queue
  // may grow between tries but not shrink, because the library refuses a retry shorter than the
  // write it repeats.
  if (!unsent_.empty()) {
    unsent_.insert(unsent_.end(), bytes, bytes + length);
    WriteUnsent(pipe);
    return;
  }
  // SSL_get_error also looks at this thread's error queue, so a leftover entry would make a mere
  // wait look like a fatal error.
  ERR_clear_error();
  size_t written = 0;
  const int result = SSL_write_ex(ssl_, data, length, &written);
  if (result == 1) {
    Flush(pipe);
    return;
  }
  const int code = SSL_get_error(ssl_, result);
  LogMessage(LogCategory::kTls, "TLS[%p]: encrypt error: \"%s\"", this, WriteErrorName(code));
  if (SessionBusy(code)) {
    // The session is in a handshake (a renegotiation): the bytes go as soon
    // as it ends, after the next Decrypt.
    unsent_.insert(unsent_.end(), bytes, bytes + length);
    Flush(pipe);
  }
}

void TLSConnectionCtx::WriteUnsent(EncryptHandlerReturnPipe* pipe) {
  if (unsent_.empty() || ssl_ == nullptr) return;
  ERR_clear_error();
  size_t written = 0;
  const int result = SSL_write_ex(ssl_, unsent_.data(), unsent_.size(), &written);
  const int code = result == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, result);
  // Without partial writes the library takes all or nothing.
  if (result == 1) {
    unsent_.clear();
  } else if (!SessionBusy(code)) {
    LogMessage(LogCategory::kTls, "TLS[%p]: encrypt error: \"%s\"", this, WriteErrorName(code));
    unsent_.clear();
  }
  // Needed even when the write did not go through: the attempt may have produced handshake records
  // that the peer waits for.
  Flush(pipe);
}

size_t TLSConnectionCtx::ReadPlaintext(EncryptHandlerReturnPipe* pipe) {
  size_t total = 0;
  size_t count = 0;
  int result;
  while ((result = SSL_read_ex(ssl_, readBuffer_.data(), readBuffer_.size(), &count)) == 1) {
    pipe->DeliverUp(readBuffer_.data(), count);
    total += count;
  }
  // WANT_READ is the usual end of the loop: the session needs more ciphertext, and neither branch
  // below applies.
  const int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_SSL) {
    ReportError(pipe);
  } else if (code == SSL_ERROR_WANT_WRITE) {
    Flush(pipe);
  }
  return total;
}

// On entry length is the ciphertext size, on a normal return the plaintext delivered. False need
// not mean failure: half a record is taken in, sets length to 0 and answers false.
bool TLSConnectionCtx::Decrypt(const void* data, size_t* length, EncryptHandlerReturnPipe* pipe) {
  if (ssl_ == nullptr || input_ == nullptr) return false;
  if (!handshakeDone_) ASSERT_FAILED();
  if (*length == 0) {
    Flush(pipe);
    return false;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t remaining = *length;
  size_t total = 0;
  while (remaining > 0) {
    ERR_clear_error();
    // The offset is counted from *length, which therefore must not change before the loop ends. If
    // a write took 60 of 100 bytes, remaining would be 40 and the next write would start at 60.
    const int written = BIO_write(input_, bytes + (*length - remaining), ClampToInt(remaining));
    if (written <= 0) {
      LogMessage(LogCategory::kTls, "TLS[%p]: can't write to internal buffer: %d", this, written);
      return false;
    }
    total += ReadPlaintext(pipe);
    remaining -= static_cast<size_t>(written);
  }
  // Comes after the reads, since they may just have finished the renegotiation that held these
  // bytes up.
  WriteUnsent(pipe);
  Flush(pipe);
  *length = total;
  return total != 0;
}

bool TLSConnectionCtx::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe) {
  if (!initialised_) {
    ReportError(pipe);
    return false;
  }
  if (handshakeDone_) return true;
  if (!input.empty()) {
    const int written = BIO_write(input_, input.data(), ClampToInt(input.size()));
    if (written <= 0) {
      LogMessage(LogCategory::kTls, "TLS[%p]: can't write to internal buffer: %d", this, written);
      return false;
    }
    input.erase(input.begin(), input.begin() + written);
  }
  // After a recorded failure the handshake is not tried again; only output still pending, such as
  // an alert, goes out.
  if (errorKind_ != TLSErrorKind::kNone) {
    Flush(pipe);
    return false;
  }
  ERR_clear_error();
  // A client can start with empty input: SSL_connect writes its first message, the code is
  // WANT_READ, and Flush sends the message while the answer stays false.
  const int result = role_ == kClient ? SSL_connect(ssl_) : SSL_accept(ssl_);
  const int code = SSL_get_error(ssl_, result);
  if (code == SSL_ERROR_WANT_READ || result >= 1) {
    if (result != 1) {
      Flush(pipe);
      return false;
    }
    if (!verifyPeer_ || FetchPeerCertificate()) {
      LogDebug(LogCategory::kTls, "TLS[%p]: cipher: %s, version: %s", this,
               SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)), SSL_get_version(ssl_));
      // Set before the listener is told, so that IsEstablished already answers true inside
      // OnHandshakeDone.
      handshakeDone_ = true;
      if (listener_ != nullptr) listener_->OnHandshakeDone(pipe);
      // Application data can arrive in the same input as the peer's last handshake message. It
      // must be read now, as no further input may come to trigger a read.
      ReadPlaintext(pipe);
      Flush(pipe);
      return true;
    }
  } else if (code == SSL_ERROR_WANT_WRITE) {
    Flush(pipe);
    return false;
  }
  ReportError(pipe);
  Flush(pipe);
  return false;
}

size_t TLSConnectionCtx::Shutdown(EncryptHandlerReturnPipe* pipe) {
  if (ssl_ == nullptr) return 0;
  // Queues the closing alert without waiting for the peer's; Flush then hands it to the pipe.
  SSL_shutdown(ssl_);
  return Flush(pipe);
}

void TLSConnectionCtx::ReportError(EncryptHandlerReturnPipe* pipe) {
  const unsigned long code = ERR_get_error();
  const char* reason = ERR_reason_error_string(code);
  errorText_ = std::string(reason != nullptr ? reason : "") + "(" +
               std::to_string(static_cast<int>(code)) + ")";
  LogDebug(LogCategory::kTls,
           "TLS: connection with a peer has been aborted, direction %d, code: %d, message: "
           "\"%s\"",
           static_cast<int>(role_), static_cast<int>(code), errorText_.c_str());
  // The first kind is kept, while errorText_ follows the latest report. An empty queue gives code
  // 0, which is kNone and leaves room for a later error.
  if (errorKind_ == TLSErrorKind::kNone) errorKind_ = ClassifyError(code);
  pipe->OnError();
  // Entries left here could be taken for errors of the next session used on this thread.
  ERR_clear_error();
}

bool TLSConnectionCtx::FetchPeerCertificate() {
  if (!initialised_) return false;
  if (peerCertificate_) return true;
  X509* certificate = SSL_get1_peer_certificate(ssl_);
  if (certificate == nullptr) {
    LogMessage(LogCategory::kTls, "TLS: can't fetch peer certificate: \"%s\"",
               GetOpenSslErrors().c_str());
    return false;
  }
  peerCertificate_ = std::make_shared<X509SyncCertificate>(certificate, false);
  const std::shared_ptr<ByteVector> fingerprint = peerCertificate_->GetFingerprint();
  LogDebug(LogCategory::kTls,
           "TLS[%p]: certificate has been received, cert ID: \"%O\", IssuerID: \"%O\", "
           "fingerprint: \"%O\"",
           this, Obj(peerCertificate_->GetSubject()), Obj(peerCertificate_->GetIssuer()),
           Obj(*fingerprint));
  return true;
}
