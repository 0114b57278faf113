#include "crypto/EvpHash.h"

#include <openssl/evp.h>

#include <cstring>

#include "logging/Log.h"

EvpHash::EvpHash(const EVP_MD* digest, size_t digestSize)
    : digest_(digest), digestSize_(digestSize), context_(EVP_MD_CTX_new()) {
  Reset();
}

EvpHash::~EvpHash() {
  EVP_MD_CTX_free(context_);
}

void EvpHash::Reset() {
  ok_ = context_ != nullptr && digest_ != nullptr &&
        EVP_DigestInit_ex2(context_, digest_, nullptr) == 1;
}

void EvpHash::Absorb(const unsigned char* data, size_t length) {
  if (ok_) ok_ = EVP_DigestUpdate(context_, data, length) == 1;
}

bool EvpHash::Final(unsigned char* out, size_t length) {
  if (length != digestSize_) ASSERT_FATAL();
  if (!ok_) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int written = 0;
  ok_ = EVP_DigestFinal_ex(context_, digest, &written) == 1 && written == digestSize_;
  if (!ok_) return false;
  memcpy(out, digest, digestSize_);
  // A finished context takes no more data: until Reset, Final reports false.
  ok_ = false;
  return true;
}
