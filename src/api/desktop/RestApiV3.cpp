#include "api/desktop/RestApiV3.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <iterator>
#include <mutex>

#include "api/desktop/RestDispatch.h"
#include "util/Base32.h"
#include "util/posix/RandomSource.h"

namespace RestApiV3 {

namespace {

constexpr size_t kTokenBytes = 16;

std::mutex tokenMutex;
std::string token;

}  // namespace

void RegisterRoutes() {
  // One catch-all row that handles nothing gives the router its prefix.
  static const RestDispatch::Route kRoutes[] = {
      {0, "/api/v3/{route}",
       [](uint64_t, uint64_t, BencEntity&, std::string&, std::string&, SyncApiConnection*) {
         return 0;
       },
       1},
  };
  static RestDispatch* router = nullptr;
  if (router == nullptr) router = RestDispatch::Register(kRoutes, std::size(kRoutes));
}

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
