#pragma once

#include <memory>
#include <string>
#include <vector>

#include "net/BaseTLSEncryptHandler.h"
#include "util/ByteVector.h"

// The TLS handler of the console link, over a FingerprintCheckTLSConnectionCtx
// (which says how the console is checked): trustedFingerprint is the 32-byte
// SHA-256 fingerprint the console's certificate must have, hostNames the
// names its chain must verify for, caPath where the trusted CA certificates
// are (each may be empty). skipPeerVerification lets the console through
// unchecked, for the creator that is told so explicitly.
//
// Threads: as BaseTLSEncryptHandler.
class FingerprintCheckTLSEncryptHandler : public BaseTLSEncryptHandler {
 public:
  FingerprintCheckTLSEncryptHandler(std::shared_ptr<ByteVector> trustedFingerprint,
                                    std::shared_ptr<std::vector<std::string>> hostNames,
                                    std::string caPath, bool skipPeerVerification);

  // The SHA-256 fingerprint of the certificate the peer presented; empty
  // before it has presented one, or when the handler has no session. For the
  // owner once the link is up.
  std::shared_ptr<ByteVector> GetPeerFingerprint();
};
