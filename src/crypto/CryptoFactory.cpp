#include "crypto/CryptoFactory.h"

#include "crypto/Sha1.h"
#include "crypto/Sha2.h"

std::unique_ptr<BaseHash> CreateSha1() {
  return std::make_unique<Sha1>();
}
std::unique_ptr<BaseHash> CreateSha2() {
  return std::make_unique<Sha2>();
}
