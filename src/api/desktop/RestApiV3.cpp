#include "api/desktop/RestApiV3.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <mutex>

#include "util/Base32.h"
#include "util/posix/RandomSource.h"

namespace RestApiV3 {

namespace {

constexpr size_t kTokenBytes = 16;

std::mutex tokenMutex;
std::string token;

}  // namespace

void EnsureToken() {
  std::lock_guard<std::mutex> lock(tokenMutex);
  if (!token.empty()) return;
  uint8_t random[kTokenBytes];
  if (!SecureRandomBytes(random, sizeof(random))) return;
  token = EncodeBase32(random, sizeof(random));
  OPENSSL_cleanse(random, sizeof(random));
}

bool IsValidToken(std::string_view text) {
  std::lock_guard<std::mutex> lock(tokenMutex);
  return !token.empty() && text.size() == token.size() &&
         CRYPTO_memcmp(text.data(), token.data(), token.size()) == 0;
}

std::string CurrentToken() {
  std::lock_guard<std::mutex> lock(tokenMutex);
  return token;
}

}  // namespace RestApiV3
