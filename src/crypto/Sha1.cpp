#include "crypto/Sha1.h"

#include <openssl/evp.h>

namespace {

// Fetched once: a fetch per object would search the providers each time.
const EVP_MD* Sha1Algorithm() {
  static const EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return algorithm;
}

}  // namespace

Sha1::Sha1() : EvpHash(Sha1Algorithm(), kDigestSize) {}
