#include "crypto/HMAC256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cstring>

#include "logging/Log.h"

namespace {

// Fetched once: a fetch per object would search the providers each time.
EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* const algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return algorithm;
}

}  // namespace

HMAC256::HMAC256(const ByteVector& key)
    : context_(HmacAlgorithm() != nullptr ? EVP_MAC_CTX_new(HmacAlgorithm()) : nullptr) {
  if (context_ == nullptr) return;
  char digestName[] = "SHA256";
  const OSSL_PARAM parameters[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
      OSSL_PARAM_construct_end()};
  const unsigned char* keyBytes = key.empty() ? nullptr : key.data();
  ok_ = EVP_MAC_init(context_, keyBytes, key.size(), parameters) == 1;
}

HMAC256::~HMAC256() {
  EVP_MAC_CTX_free(context_);
}

void HMAC256::Absorb(const unsigned char* data, size_t length) {
  if (ok_) ok_ = EVP_MAC_update(context_, data, length) == 1;
}

bool HMAC256::Final(unsigned char* out, size_t length) {
  if (length != kDigestSize) ASSERT_FATAL();
  if (!ok_) return false;
  unsigned char digest[kDigestSize];
  size_t written = 0;
  ok_ = EVP_MAC_final(context_, digest, &written, sizeof(digest)) == 1 && written == kDigestSize;
  if (!ok_) return false;
  memcpy(out, digest, kDigestSize);
  // The message is done: a second Final reports false.
  ok_ = false;
  return true;
}

void HMAC256::Reset() {
  ASSERT_FATAL();
}
