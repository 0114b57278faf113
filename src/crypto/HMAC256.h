#pragma once

#include <openssl/types.h>

#include <cstddef>

#include "crypto/BaseHash.h"
#include "util/ByteVector.h"

// HMAC-SHA-256 (RFC 2104) of one message: keyed at construction, then
// Update and Final once. The key is not kept. An empty key is refused by the
// crypto library: Final then returns false and leaves its output untouched.
class HMAC256 final : public BaseHash {
 public:
  static constexpr size_t kDigestSize = 32;

  explicit HMAC256(const ByteVector& key);
  ~HMAC256() override;

  bool Final(unsigned char* out, size_t length) override;
  // Not supported: a new object serves each message. Stops the process
  // (fatal assertion).
  void Reset() override;
  size_t GetDigestSize() const override { return kDigestSize; }

 protected:
  void Absorb(const unsigned char* data, size_t length) override;

 private:
  EVP_MAC_CTX* context_;
  bool ok_ = false;
};
