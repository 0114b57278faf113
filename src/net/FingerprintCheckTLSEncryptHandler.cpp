/*
 * Builds the pinned session, gives it to the base handler as its shared context, and later reads
 * the peer's fingerprint back from that context.
 */
#include "net/FingerprintCheckTLSEncryptHandler.h"

#include <utility>

#include "crypto/X509SyncCertificate.h"
#include "net/FingerprintCheckTLSConnectionCtx.h"

FingerprintCheckTLSEncryptHandler::FingerprintCheckTLSEncryptHandler(
    std::shared_ptr<ByteVector> trustedFingerprint,
    std::shared_ptr<std::vector<std::string>> hostNames, std::string caPath,
    bool skipPeerVerification)
    : BaseTLSEncryptHandler(std::make_shared<FingerprintCheckTLSConnectionCtx>(
          std::move(trustedFingerprint), std::move(hostNames), std::move(caPath),
          skipPeerVerification)) {}

std::shared_ptr<ByteVector> FingerprintCheckTLSEncryptHandler::GetPeerFingerprint() {
  // A copy keeps the session alive for the call.
  const std::shared_ptr<TLSConnectionCtx> session =
      std::dynamic_pointer_cast<TLSConnectionCtx>(context_);
  // A null session means the context is empty or of another type; the certificate is read only
  // after the fetch has succeeded.
  if (!session || !session->FetchPeerCertificate()) return nullptr;
  return session->GetPeerCertificate()->GetFingerprint();
}
