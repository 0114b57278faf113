#include "crypto/Sha2.h"

#include <openssl/evp.h>

namespace {

// Fetched once: a fetch per object would search the providers each time.
const EVP_MD* Sha256Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return algorithm;
}

}  // namespace

Sha2::Sha2() : EvpHash(Sha256Algorithm(), kDigestSize) {}
