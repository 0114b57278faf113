/*
 * Sets up a TLS session whose chain verification runs through its own callback. Init installs
 * CheckCertificate, which recovers the session from the context pointer and hands over to Check.
 * Check still runs OpenSSL's verification first, then lets either that result or the fingerprint
 * comparison decide.
 */
#include "net/FingerprintCheckTLSConnectionCtx.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <utility>

#include "crypto/X509SyncCertificate.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// The verification result as the log line shows it.
std::string ChainStatus(int verified, X509_STORE_CTX* store) {
  if (verified == 1) return "ok";
  const int error = X509_STORE_CTX_get_error(store);
  return std::to_string(error) + " " + X509_verify_cert_error_string(error);
}

const unsigned char* BytesOf(const std::shared_ptr<ByteVector>& bytes) {
  return bytes ? bytes->data() : nullptr;
}

int LengthOf(const std::shared_ptr<ByteVector>& bytes) {
  return bytes ? static_cast<int>(bytes->size()) : 0;
}

}  // namespace

FingerprintCheckTLSConnectionCtx::FingerprintCheckTLSConnectionCtx(
    std::shared_ptr<ByteVector> trustedFingerprint,
    std::shared_ptr<std::vector<std::string>> hostNames, std::string caPath,
    bool skipPeerVerification)
    : TLSConnectionCtx(nullptr, std::move(caPath), !skipPeerVerification),
      hostNames_(std::move(hostNames)),
      trustedFingerprint_(std::move(trustedFingerprint)) {}

bool FingerprintCheckTLSConnectionCtx::Init() {
  // A repeated call must stop here, since SSL_add1_host appends and would add the names again.
  if (IsInitialised()) return true;
  if (!InitWith(&CheckCertificate)) return false;
  // The names go in after InitWith has succeeded, because they are set on the SSL object; a match
  // with one of them is enough.
  if (hostNames_) {
    // The library checks them while it verifies the chain.
    for (const std::string& name : *hostNames_) SSL_add1_host(GetSsl(), name.c_str());
  }
  return true;
}

int FingerprintCheckTLSConnectionCtx::CheckCertificate(X509_STORE_CTX* store, void* context) {
  auto* session = static_cast<TLSConnectionCtx*>(context);
  return static_cast<const FingerprintCheckTLSConnectionCtx*>(session)->Check(store);
}

int FingerprintCheckTLSConnectionCtx::Check(X509_STORE_CTX* store) const {
  const int verified = X509_verify_cert(store);
  // The text is built now because a rejection below overwrites the error in the store.
  const std::string status = ChainStatus(verified, store);
  STACK_OF(X509)* chain = X509_STORE_CTX_get1_chain(store);
  std::vector<std::shared_ptr<X509SyncCertificate>> certificates;
  if (chain != nullptr) AppendCertificatesFromStack(certificates, chain);
  bool accepted = false;
  std::shared_ptr<ByteVector> fingerprint;
  if (!certificates.empty()) {
    accepted = verified > 0 && X509_STORE_CTX_get_error(store) == X509_V_OK;
    // The peer's own certificate ends the list.
    fingerprint = certificates.back()->GetFingerprint();
    // The comparison replaces the chain's result both ways: a self-signed certificate with the
    // right fingerprint passes, and a valid chain with another fingerprint is refused.
    if (trustedFingerprint_ && !HasHostNames()) accepted = *trustedFingerprint_ == *fingerprint;
  }
  LogDebug(LogCategory::kTls, "TLS: checking certificate - fingerprint: %D, status: %d, chain: %s",
           BytesOf(fingerprint), LengthOf(fingerprint), accepted ? 1 : 0, status.c_str());
  // get1_chain returned a stack with its own references, so the stack and its certificates are
  // released here on both outcomes.
  sk_X509_pop_free(chain, X509_free);
  if (accepted) return 1;
  // After a mere fingerprint mismatch the store may still say X509_V_OK, so the refusal needs an
  // error of its own.
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_UNTRUSTED);
  LogDebug(LogCategory::kTls, "TLS: trusted certificate's fingerprint: %D",
           BytesOf(trustedFingerprint_), LengthOf(trustedFingerprint_));
  return 0;
}
