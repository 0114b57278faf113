/*
 * Runs TLS 1.2 with a pre-shared key over two memory BIOs. Wire bytes enter through Process during
 * the handshake and through Decrypt afterwards; plaintext leaves through ReadPlaintext, and
 * FlushOutput hands the library's own output to the pipe. The key is settled by callbacks inside
 * the handshake: the hello extensions fill key_ and the token versions, then the PSK callback of
 * either side turns these into key bytes. Encrypt adds a timed token check that can start a
 * renegotiation, and writes held up by it wait in backlog_. SetServerMode has to come before the
 * first handshake step.
 */
#include "net/PSKEncryptHandler.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "crypto/CryptoLibrary.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/CipherList.h"
#include "net/DirectPSKBioHandler.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/SyncDiscovery.h"
#include "net/TunnelPingInterval.h"
#include "util/Base32.h"
#include "util/LittleEndian.h"
#include "util/posix/RandomSource.h"

namespace {

// The size of a uint64_t token version on the wire: AddExtension sends this many bytes and
// ParseExtension takes a version of no other length.
constexpr size_t kTokenVersionSize = 8;

// Nine tenths of the ping interval, multiplied before dividing to lose little to rounding: 15
// gives 135 / 10 = 13, where 15 / 10 * 9 would give 9. Without a run context the result is 0.
int64_t MinRekeyDelay(const std::shared_ptr<RunContext>& runContext) {
  if (!runContext) return 0;
  return GetTunnelPingInterval(*runContext->settings.Get()) * 9 / 10;
}

}  // namespace

// minRekeyDelay_ is computed from the member runContext_, since the parameter has been moved from
// by then. This depends on the class declaring runContext_ before minRekeyDelay_.
PSKEncryptHandler::PSKEncryptHandler(std::shared_ptr<RunContext> runContext,
                                     std::shared_ptr<FolderKey> key, const PeerID& peer)
    : EncryptHandler(std::move(key), peer),
      runContext_(std::move(runContext)),
      minRekeyDelay_(MinRekeyDelay(runContext_)) {
  scratch_.resize(kScratchSize);
  InitTls();
}

PSKEncryptHandler::PSKEncryptHandler(std::shared_ptr<RunContext> runContext)
    : PSKEncryptHandler(std::move(runContext), nullptr, PeerID()) {}

// Makes no TLS objects and leaves scratch_ empty. TakeOver relies on the null pointers left here,
// as it swaps them into the handler being replaced.
PSKEncryptHandler::PSKEncryptHandler(Empty) {}

// SSL_free also releases the two BIOs, which SSL_set_bio gave to ssl_, so freeing them here would
// free them twice. Both calls accept the null pointers left by a failed InitTls or by TakeOver.
PSKEncryptHandler::~PSKEncryptHandler() {
  SSL_free(ssl_);
  SSL_CTX_free(tlsContext_);
}

// Sets ready_ as its last step. An early return leaves it false, upon which Process aborts and
// SetServerMode installs no callbacks.
void PSKEncryptHandler::InitTls() {
  InitCryptoLibrary();
  tlsContext_ = SSL_CTX_new(TLS_method());
  if (tlsContext_ == nullptr) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: %s", this, GetOpenSslErrors().c_str());
    return;
  }
  // Both bounds are 1.2 because CheckRekey moves to a new token by renegotiating, which TLS 1.3
  // does not have.
  SSL_CTX_set_min_proto_version(tlsContext_, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tlsContext_, TLS1_2_VERSION);
  SSL_CTX_set_dh_auto(tlsContext_, 1);
  const std::string setting =
      runContext_ ? runContext_->settings->GetString(TransferSettings::kTunnelCiphers) : "";
  const std::string ciphers = CipherList(setting).ToTlsCipherString();
  // Made for every connection, an outsider's too: a line a second.
  static LogThrottle ciphersLine;
  if (const uint64_t count = ciphersLine.Count()) {
    LogDebug(LogCategory::kTls, "TLSPSK[%p]: Supported ciphers: %s (%t since the last such line)",
             this, ciphers.c_str(), count);
  }
  // Fails when the string yields no usable cipher. ssl_ then stays null, and Encrypt and Decrypt
  // return false.
  if (SSL_CTX_set_cipher_list(tlsContext_, ciphers.c_str()) != 1) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: %s", this, GetOpenSslErrors().c_str());
    return;
  }
  SSL_CTX_set_read_ahead(tlsContext_, 1);
  SSL_CTX_set_options(tlsContext_, SSL_OP_NO_COMPRESSION);
  // A write that waits for a renegotiation is retried from the backlog.
  SSL_CTX_set_mode(tlsContext_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  const unsigned int below13 = SSL_EXT_TLS1_2_AND_BELOW_ONLY;
  // The share hash travels in the ClientHello only. The token version is registered for both
  // hellos, so that the server can answer the client's offer with the version to use.
  if (SSL_CTX_add_custom_ext(tlsContext_, kShareHashExtension, SSL_EXT_CLIENT_HELLO | below13,
                             &AddExtension, &FreeExtension, nullptr, &ParseExtension,
                             nullptr) != 1 ||
      SSL_CTX_add_custom_ext(tlsContext_, kTokenExtension,
                             SSL_EXT_CLIENT_HELLO | SSL_EXT_TLS1_2_SERVER_HELLO | below13,
                             &AddExtension, &FreeExtension, nullptr, &ParseExtension,
                             nullptr) != 1) {
    ASSERT_FATAL();
  }
  ssl_ = SSL_new(tlsContext_);
  // A memory BIO made this way reports "retry" when it is empty, not end of file. The library
  // turns that into SSL_ERROR_WANT_READ, which DoHandshake and ReadPlaintext take as "wait for
  // more bytes".
  inputBio_ = BIO_new(BIO_s_mem());
  outputBio_ = BIO_new(BIO_s_mem());
  if (ssl_ != nullptr && inputBio_ != nullptr && outputBio_ != nullptr) {
    // From here ssl_ owns both BIOs; the members are only borrowed pointers for feeding and
    // draining them.
    SSL_set_bio(ssl_, inputBio_, outputBio_);
    // The library's callbacks receive just the SSL, and FromSsl finds the handler again through
    // this slot.
    SSL_set_ex_data(ssl_, 0, this);
    ready_ = true;
    return;
  }
  // ssl_ never took these over, so they are freed here; BIO_free accepts null. Clearing the
  // pointers matters because Decrypt tests inputBio_ before using it.
  BIO_free(inputBio_);
  BIO_free(outputBio_);
  inputBio_ = outputBio_ = nullptr;
}

// Picks the PSK callback for the role, so it must run before DoHandshake. With tickets and the
// session cache off, the server resumes no session: a reconnecting peer goes through the key
// lookup again.
void PSKEncryptHandler::SetServerMode(bool server) {
  serverMode_ = server;
  if (!ready_) return;
  if (server) {
    SSL_set_psk_server_callback(ssl_, &ServerPskCallback);
    SSL_set_options(ssl_, SSL_OP_NO_TICKET);
  } else {
    SSL_set_psk_client_callback(ssl_, &ClientPskCallback);
  }
  SSL_CTX_set_session_cache_mode(tlsContext_, SSL_SESS_CACHE_OFF);
}

std::unique_ptr<EncryptHandler> PSKEncryptHandler::CreateDirect(EncryptHandlerReturnPipe* pipe) {
  return std::make_unique<DirectPSKBioHandler>(*this, pipe);
}

// Meant for a handler made with Empty: the swaps then leave the replaced one with null pointers
// and ready_ false, so its destructor frees nothing. If this handler already had TLS objects, the
// replaced one would receive them.
void PSKEncryptHandler::TakeOver(PSKEncryptHandler& replaced) {
  returnPipe_ = replaced.returnPipe_;
  error_ = replaced.error_;
  key_ = replaced.key_;
  peer_ = replaced.peer_;
  serverMode_ = replaced.serverMode_;
  streamMode_ = replaced.streamMode_;
  minRekeyDelay_ = replaced.minRekeyDelay_;
  nextRekeyCheck_ = replaced.nextRekeyCheck_;
  runContext_ = std::move(replaced.runContext_);
  std::swap(tlsContext_, replaced.tlsContext_);
  std::swap(ssl_, replaced.ssl_);
  std::swap(inputBio_, replaced.inputBio_);
  std::swap(outputBio_, replaced.outputBio_);
  std::swap(ready_, replaced.ready_);
  std::swap(established_, replaced.established_);
}

PSKEncryptHandler* PSKEncryptHandler::FromSsl(SSL* ssl) {
  return static_cast<PSKEncryptHandler*>(SSL_get_ex_data(ssl, 0));
}

// Takes the handshake as far as the bytes in inputBio_ allow; once it is finished, the library
// returns 1 again without doing more. False covers both waiting for the peer and failure, and only
// failure sets failed_. Output may be queued in either case, so the caller flushes afterwards.
bool PSKEncryptHandler::DoHandshake(EncryptHandlerReturnPipe* pipe) {
  const int result = serverMode_ ? SSL_accept(ssl_) : SSL_connect(ssl_);
  // Asked right after the call it explains, because it also looks at the thread's error queue,
  // which other library calls may change.
  const int reason = SSL_get_error(ssl_, result);
  if (result == 1) {
    established_ = true;
    // Application data can arrive together with the peer's last handshake bytes and would
    // otherwise sit in the library until the next input.
    ReadPlaintext(pipe);
    return true;
  }
  if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) return false;
  Abort(Classify(reason), pipe);
  return false;
}

// Peeks at the oldest queued error without removing it, so that Abort can still take its number
// and text for the log.
SYNC_ERROR PSKEncryptHandler::Classify(int result) {
  if (result != SSL_ERROR_SSL) return SE_ENC_TLS_ERROR;
  const unsigned long first = ERR_peek_error();
  // System errors carry an errno in place of a library reason, and other libraries reuse the same
  // reason numbers, so only entries of the SSL library reach the switch.
  if (ERR_SYSTEM_ERROR(first) || ERR_GET_LIB(first) != ERR_LIB_SSL) return SE_ENC_TLS_ERROR;
  switch (ERR_GET_REASON(first)) {
    // The first reason is raised on this side when a PSK callback returns 0; the second is the
    // alert by which the peer says the same.
    case SSL_R_PSK_IDENTITY_NOT_FOUND:
    case SSL_R_TLSV1_ALERT_UNKNOWN_PSK_IDENTITY:
      return SE_ENC_UNKNOWN_SHARE_ERROR;
    // The library reports a received fatal alert as its number plus this offset.
    case SSL_AD_REASON_OFFSET + SSL_AD_CLOSE_NOTIFY:
      return SE_CONNECTION_EOF;
    default:
      return SE_ENC_TLS_ERROR;
  }
}

// The first failure wins: once error_ holds a code, later calls neither log nor replace it. They
// still mark the link failed, empty the error queue and notify the pipe. The queue is emptied
// because a stale entry would make SSL_get_error misjudge a later call.
void PSKEncryptHandler::Abort(SYNC_ERROR code, EncryptHandlerReturnPipe* pipe) {
  if (error_.code == SE_NO_ERROR) {
    const unsigned long number = ERR_get_error();
    const char* reason = ERR_reason_error_string(number);
    const std::string text =
        std::string(reason != nullptr ? reason : "") + "(" + std::to_string(number) + ")";
    LogMessage(LogCategory::kTls,
               "TLSPSK[%p]: connection with a peer has been aborted, direction %d, code: %d, "
               "message: \"%s\"",
               this, serverMode_ ? 1 : 0, static_cast<int>(number), text.c_str());
    StoreError(code, "PSKEncryptHandler", text);
  }
  failed_ = true;
  ERR_clear_error();
  if (pipe != nullptr) pipe->OnError();
}

// SSL_read returns data of at most one record, whose plaintext limit of 16384 bytes equals
// kScratchSize. So 40000 bytes in full records arrive as 16384, 16384 and 7232, in three
// deliveries. The loop ends when the library needs more input, which is the normal case and falls
// to the default branch.
size_t PSKEncryptHandler::ReadPlaintext(EncryptHandlerReturnPipe* pipe) {
  size_t sum = 0;
  int result;
  while ((result = SSL_read(ssl_, scratch_.data(), static_cast<int>(scratch_.size()))) > 0) {
    // The bytes lie in scratch_, which FlushOutput fills too: they are valid only until this
    // handler next reads or flushes.
    pipe->DeliverUp(scratch_.data(), static_cast<size_t>(result));
    sum += static_cast<size_t>(result);
  }
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_SSL:
      Abort(SE_ENC_TLS_ERROR, pipe);
      break;
    // The peer closed the TLS session in an orderly way; this is reported as end of connection,
    // not as a TLS failure.
    case SSL_ERROR_ZERO_RETURN:
      Abort(SE_CONNECTION_EOF, pipe);
      break;
    case SSL_ERROR_WANT_WRITE:
      FlushOutput(pipe);
      break;
    default:
      break;
  }
  return sum;
}

size_t PSKEncryptHandler::FlushOutput(EncryptHandlerReturnPipe* pipe) {
  size_t moved = 0;
  while (BIO_ctrl_pending(outputBio_) > 0) {
    const int count = BIO_read(outputBio_, scratch_.data(), static_cast<int>(scratch_.size()));
    if (count <= 0) {
      if (!BIO_should_retry(outputBio_)) {
        LogMessage(LogCategory::kTls, "TLSPSK[%p]: flush shoud retry", this);
      }
      break;
    }
    pipe->WriteDown(scratch_.data(), static_cast<size_t>(count));
    moved += static_cast<size_t>(count);
  }
  return moved;
}

// Handshake step: feeds input to the library, erases what was taken and returns whether the
// session is established. Empty input is valid, and it is how a client gets its first hello
// written. The last parameter is ignored.
bool PSKEncryptHandler::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool) {
  returnPipe_ = pipe;
  if (!ready_) {
    Abort(SE_ENC_TLS_ERROR, pipe);
    return false;
  }
  if (!input.empty()) {
    const int written = BIO_write(inputBio_, input.data(), static_cast<int>(input.size()));
    if (written <= 0) {
      LogMessage(LogCategory::kTls, "TLSPSK[%p]: can't write to internal buffer: %d", this,
                 written);
      return false;
    }
    input.erase(input.begin(), input.begin() + written);
  }
  if (DoHandshake(pipe)) ReadPlaintext(pipe);
  // Runs after a failed step as well, so an alert the library has queued still goes to the pipe.
  FlushOutput(pipe);
  return established_;
}

// True only when plaintext was delivered. False is therefore no proof of failure: it also results
// from a partial record or from handshake bytes. Length 0 just flushes.
bool PSKEncryptHandler::Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  if (inputBio_ == nullptr || ssl_ == nullptr) return false;
  if (length == 0) {
    FlushOutput(pipe);
    return false;
  }
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  size_t sum = 0;
  while (done < length) {
    const int written = BIO_write(inputBio_, bytes + done, static_cast<int>(length - done));
    if (written <= 0) {
      LogMessage(LogCategory::kTls, "TLSPSK[%p]: can't write to internal buffer: %d", this,
                 written);
      return false;
    }
    done += static_cast<size_t>(written);
    sum += ReadPlaintext(pipe);
  }
  // Reading can itself produce output, such as the answer to a renegotiation or an alert.
  FlushOutput(pipe);
  return sum != 0;
}

// Clamps the wait, with the upper bound applied last. With minRekeyDelay_ at 90, a wait of 20
// becomes 90, 200 stays 200 and 4000 becomes 300.
int64_t PSKEncryptHandler::NextCheckAfter(int64_t seconds) const {
  return CachedMonotonicSeconds() + std::min(std::max(seconds, minRekeyDelay_), kMaxRekeyDelay);
}

// Does nothing on a link keyed by the older exchange or before the check is due. An expired token
// ends the link on either side, but only the server asks for a newer one; a client keeps writing
// until the server's request comes.
bool PSKEncryptHandler::CheckRekey(EncryptHandlerReturnPipe* pipe) {
  const int64_t now = CachedMonotonicSeconds();
  if (!tokenMode_ || now < nextRekeyCheck_ || !key_) return true;
  const FolderKey::TokenCheck check = key_->CheckToken(tokenVersion_, now);
  // Moved ahead before the outcome is acted on, so that writes made while a renegotiation is
  // pending do not each request another.
  nextRekeyCheck_ = NextCheckAfter(check.seconds);
  if (check.status == FolderKey::TokenStatus::kExpired) {
    // Stored before Abort, which records its own text only while error_ is still empty.
    StoreError(SE_ENC_TLS_ERROR, "TLS-PSK", "key expired");
    Abort(SE_ENC_TLS_ERROR, pipe);
    return false;
  }
  if (check.status == FolderKey::TokenStatus::kValid || !serverMode_) return true;
  LogMessage(LogCategory::kTls, "TLSPSK[%p]: rekey request", this);
  // This only schedules the new handshake; the next library call on ssl_, normally the SSL_write
  // in Encrypt, starts it.
  if (SSL_renegotiate(ssl_) != 1) {
    Abort(SE_ENC_TLS_ERROR, pipe);
    return false;
  }
  return true;
}

// Sends the backlog before the new data, which keeps the byte order. A call with length 0 serves
// to retry the backlog alone.
bool PSKEncryptHandler::Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  returnPipe_ = pipe;
  if (ssl_ == nullptr || !CheckRekey(pipe)) return false;
  int result = 1;
  if (!backlog_.empty()) {
    result = SSL_write(ssl_, backlog_.data(), static_cast<int>(backlog_.size()));
    if (result > 0) backlog_.clear();
  }
  if (result > 0 && length > 0) result = SSL_write(ssl_, data, static_cast<int>(length));
  if (result > 0) {
    FlushOutput(pipe);
    return true;
  }
  // A renegotiation needs the peer's bytes first. The new data joins the backlog: 100 bytes
  // waiting and 50 new make 150 for the next call, which begins with the same bytes as the library
  // demands of a retry. False here means kept, not dropped, so passing the data again would send
  // it twice.
  if (SSL_get_error(ssl_, result) == SSL_ERROR_WANT_READ) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    backlog_.insert(backlog_.end(), bytes, bytes + length);
    FlushOutput(pipe);
    return false;
  }
  Abort(SE_ENC_TLS_ERROR, pipe);
  return false;
}

// Serves both PSK callbacks, to which 0 means that the handshake fails. tokenVersion_ takes the id
// of the token found, or 0. A key longer than capacity counts as not found, since it cannot be cut
// short and still match the peer's.
size_t PSKEncryptHandler::FindSharedToken(uint64_t version, uint8_t* out, size_t capacity) {
  if (!tokenMode_) {
    tokenVersion_ = 0;
    tokenMode_ = true;
  }
  if (key_) {
    const auto token = key_->GetTokenKey(version, CachedMonotonicSeconds());
    tokenVersion_ = token ? token->id : 0;
    if (token && token->key.size() <= capacity) {
      LogMessage(LogCategory::kTls, "TLSPSK[%p]: rekey complete, using token v=%t", this,
                 tokenVersion_);
      // The remaining lifetime goes through the same clamp, so a long-lived token is still checked
      // at least every kMaxRekeyDelay seconds of traffic.
      nextRekeyCheck_ = NextCheckAfter(token->remaining);
      std::memcpy(out, token->key.data(), token->key.size());
      return token->key.size();
    }
  }
  LogMessage(LogCategory::kTls, "TLSPSK[%p]: no shared token", this);
  SetLogContext(SE_ENC_NEGOTIATION_ERROR);
  return 0;
}

// Writes an extension for either hello. The library takes 1 as "send it", 0 as "leave it out" and
// -1 as a fatal error.
int PSKEncryptHandler::AddExtension(SSL* ssl, unsigned int type, unsigned int context,
                                    const unsigned char** out, size_t* outLength, X509*, size_t,
                                    int*, void*) {
  PSKEncryptHandler* self = FromSsl(ssl);
  if (type == kShareHashExtension) {
    if (!self->key_) return 0;
    uint8_t* hash = SyncDiscovery::MakeShareHash(self->key_->GetShareId(), outLength);
    if (hash == nullptr) return -1;
    *out = hash;
    return 1;
  }
  uint64_t version;
  if ((context & SSL_EXT_CLIENT_HELLO) != 0) {
    version = self->key_ ? self->key_->CurrentTokenId() : 0;
    if (version == 0) return 0;
  } else {
    // With no folder known, an empty extension goes out; the client's ParseExtension reads it as
    // an unknown share and ends the handshake.
    if (!self->key_) {
      *out = nullptr;
      *outLength = 0;
      return 1;
    }
    if (!self->peerOfferedToken_) return 0;
    // The lower version is the one both sides can have: a client offering 7 to a server at 5 gets
    // 5 back, and both PSK callbacks then look up 5.
    version = std::min(self->peerTokenVersion_, self->key_->CurrentTokenId());
    self->tokenMode_ = true;
    self->tokenVersion_ = version;
    if (version == 0) return 0;
  }
  auto* buffer = static_cast<unsigned char*>(OPENSSL_malloc(kTokenVersionSize));
  if (buffer == nullptr) return -1;
  StoreLittleEndian64(buffer, version);
  *out = buffer;
  *outLength = kTokenVersionSize;
  return 1;
}

// Called once the library has copied the bytes. The two extensions come from different allocators,
// so the type selects the matching release; the empty extension's null is fine for OPENSSL_free.
void PSKEncryptHandler::FreeExtension(SSL*, unsigned int type, unsigned int,
                                      const unsigned char* out, void*) {
  auto* buffer = const_cast<unsigned char*>(out);
  if (type == kShareHashExtension) {
    SyncDiscovery::FreeShareHash(buffer);
  } else {
    OPENSSL_free(buffer);
  }
}

int PSKEncryptHandler::ParseExtension(SSL* ssl, unsigned int type, unsigned int,
                                      const unsigned char* in, size_t inLength, X509*, size_t, int*,
                                      void*) {
  PSKEncryptHandler* self = FromSsl(ssl);
  if (type == kShareHashExtension) {
    // A folder already known stays: a hash in this or a later hello of the connection cannot
    // switch it.
    if (self->key_) return 1;
    bool badLength = false;
    // A hash that matches no folder leaves key_ null without failing here, and the handshake goes
    // on to the token answer or the identity. Only a wrong length ends it at once.
    self->key_ = SyncDiscovery::FindKeyByShareHash(in, inLength, &badLength);
    return badLength ? 0 : 1;
  }
  if (inLength == kTokenVersionSize) {
    self->peerTokenVersion_ = LoadLittleEndian64(in);
    self->peerOfferedToken_ = true;
    return 1;
  }
  if (inLength == 0 && !self->serverMode_) self->SetLogContext(SE_ENC_UNKNOWN_SHARE_ERROR);
  return 0;
}

unsigned int PSKEncryptHandler::ClientPskCallback(SSL* ssl, const char*, char* identity,
                                                  unsigned int maxIdentityLength,
                                                  unsigned char* psk, unsigned int maxPskLength) {
  PSKEncryptHandler* self = FromSsl(ssl);
  // The server answered with a token version, so that version alone selects the key and the
  // identity is sent empty.
  if (self->peerOfferedToken_) {
    if (maxIdentityLength < 1) return 0;
    identity[0] = '\0';
    return static_cast<unsigned int>(
        self->FindSharedToken(self->peerTokenVersion_, psk, maxPskLength));
  }
  if (!self->key_ || !self->key_->AllowsLegacyPsk()) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: older KEX disabled by policy", self);
    self->SetLogContext(SE_ENC_NEGOTIATION_ERROR);
    return 0;
  }
  const FolderKey::LegacyPsk legacy = self->key_->GetLegacyPsk();
  // The terminating zero is copied too, so an identity of 32 characters needs room for 33.
  if (legacy.identity.size() + 1 > maxIdentityLength) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: psk_identify too long", self);
    return 0;
  }
  if (legacy.keyMaterial.size() > maxPskLength) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: psk_key too long", self);
    return 0;
  }
  std::memcpy(identity, legacy.identity.c_str(), legacy.identity.size() + 1);
  std::memcpy(psk, legacy.keyMaterial.data(), legacy.keyMaterial.size());
  return static_cast<unsigned int>(legacy.keyMaterial.size());
}

unsigned int PSKEncryptHandler::ServerPskCallback(SSL* ssl, const char* identity,
                                                  unsigned char* psk, unsigned int maxPskLength) {
  PSKEncryptHandler* self = FromSsl(ssl);
  // Set when the ServerHello was written, which comes before this callback; the identity is then
  // not looked at.
  if (self->tokenMode_) {
    return static_cast<unsigned int>(self->FindSharedToken(self->tokenVersion_, psk, maxPskLength));
  }
  if (!self->key_) {
    // Older exchange without a share hash: the identity's text is decoded to a share id, and the
    // folder found stays in key_ for the rest of the connection.
    const ByteVector shareId = DecodeBase32Lenient(identity != nullptr ? identity : "");
    self->key_ = SyncDiscovery::FindKeyByShareId(shareId);
    if (!self->key_) {
      // Either length is taken as a proper share id that no folder here has, and the 0 ends the
      // handshake. Other lengths count as malformed.
      if (shareId.size() == 20 || shareId.size() == 32) {
        LogMessage(LogCategory::kTls, "TLSPSK[%p]: unknown shareID", self);
        self->SetLogContext(SE_ENC_UNKNOWN_SHARE_ERROR);
        return 0;
      }
      LogMessage(LogCategory::kTls, "TLSPSK[%p]: bad shareID", self);
      self->SetLogContext(SE_ENC_NEGOTIATION_ERROR);
      // The handshake goes on and fails as with a wrong key, so that the
      // answer does not tell which identities exist.
      if (!SecureRandomBytes(psk, maxPskLength)) return 0;
      return maxPskLength;
    }
  }
  if (!self->key_->AllowsLegacyPsk()) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: older KEX disabled by policy", self);
    self->SetLogContext(SE_ENC_NEGOTIATION_ERROR);
    return 0;
  }
  const FolderKey::LegacyPsk legacy = self->key_->GetLegacyPsk();
  // The library reads a returned 0 as "no such identity", so an empty key could not be told apart
  // from an unknown peer.
  if (legacy.keyMaterial.empty()) ASSERT_FATAL();
  if (legacy.keyMaterial.size() > maxPskLength) {
    LogMessage(LogCategory::kTls, "TLSPSK[%p]: psk_key too long", self);
    return 0;
  }
  std::memcpy(psk, legacy.keyMaterial.data(), legacy.keyMaterial.size());
  return static_cast<unsigned int>(legacy.keyMaterial.size());
}
