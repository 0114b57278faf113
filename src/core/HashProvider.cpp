/*
 * Picks one of two process-wide providers and builds its digest objects through the crypto
 * factory.
 */
#include "core/HashProvider.h"

#include "crypto/CryptoFactory.h"

const HashProvider& HashProvider::ForAlgorithm(int32_t hashingAlgorithm) {
  if (hashingAlgorithm == 1) return Sha1Provider::Instance();
  return Sha2Provider::Instance();
}

const Sha1Provider& Sha1Provider::Instance() {
  // Built on first use and, being a function-local static, only once even when threads race.
  static const Sha1Provider kProvider;
  return kProvider;
}

std::unique_ptr<BaseHash> Sha1Provider::Create() {
  return CreateSha1();
}

const Sha2Provider& Sha2Provider::Instance() {
  static const Sha2Provider kProvider;
  return kProvider;
}

std::unique_ptr<BaseHash> Sha2Provider::Create() {
  return CreateSha2();
}
