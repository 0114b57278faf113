#include "crypto/RSAKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "logging/Log.h"

RSAKey::~RSAKey() {
  EVP_PKEY_free(key_);
}

SerializedEntity RSAKey::SerializeWith(Encoder encoder, const char* failureLine) const {
  if (key_ == nullptr) {
    ASSERT_FAILED();
    return SerializedEntity();
  }
  unsigned char* encoded = nullptr;
  const int length = encoder(key_, &encoded);
  if (length <= 0) {
    LogMessage(LogCategory::kTls, "%s", failureLine);
    return SerializedEntity(ByteVector(), length);
  }
  SerializedEntity entity(ByteVector(encoded, static_cast<size_t>(length)), 0);
  // A private key's encoding must not linger in freed memory.
  OPENSSL_clear_free(encoded, static_cast<size_t>(length));
  return entity;
}
