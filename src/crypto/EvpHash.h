#pragma once

#include <openssl/types.h>

#include <cstddef>

#include "crypto/BaseHash.h"

// A plain digest through the crypto library's EVP interface; Sha1 and Sha2
// are its kinds. A failure of the library (out of memory) is remembered and
// reported by Final; Reset clears it when the library recovers.
class EvpHash : public BaseHash {
 public:
  ~EvpHash() override;

  bool Final(unsigned char* out, size_t length) override;
  void Reset() override;
  size_t GetDigestSize() const override { return digestSize_; }

 protected:
  // digest is the library's algorithm, fetched once per process; null when
  // the library could not give it, which makes every Final fail.
  EvpHash(const EVP_MD* digest, size_t digestSize);
  void Absorb(const unsigned char* data, size_t length) override;

 private:
  const EVP_MD* digest_;
  const size_t digestSize_;
  EVP_MD_CTX* context_;
  bool ok_ = false;
};
