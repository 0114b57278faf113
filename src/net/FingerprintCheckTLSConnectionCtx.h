#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <vector>

#include "net/TLSConnectionCtx.h"
#include "util/ByteVector.h"

// A client TLS session that pins its peer. The peer is accepted when:
// - host names are given: its chain verifies against the trusted CA
//   certificates for one of them (the fingerprint is not compared);
// - else a trusted fingerprint is given: the SHA-256 fingerprint of the
//   certificate it presents equals it, whatever its chain;
// - else: its chain verifies against the trusted CA certificates.
// Only skipPeerVerification, an explicit choice of the creator, lets a peer
// through unchecked.
//
// Threads: as BaseTLSConnectionCtx.
class FingerprintCheckTLSConnectionCtx : public TLSConnectionCtx {
 public:
  FingerprintCheckTLSConnectionCtx(std::shared_ptr<ByteVector> trustedFingerprint,
                                   std::shared_ptr<std::vector<std::string>> hostNames,
                                   std::string caPath, bool skipPeerVerification);

  bool Init() override;

  // The library's check of the peer's chain, replaced: 1 accepts the peer,
  // 0 rejects it. context is the session.
  static int CheckCertificate(X509_STORE_CTX* store, void* context);

 private:
  int Check(X509_STORE_CTX* store) const;
  bool HasHostNames() const { return hostNames_ && !hostNames_->empty(); }

  std::shared_ptr<std::vector<std::string>> hostNames_;
  std::shared_ptr<ByteVector> trustedFingerprint_;
};
