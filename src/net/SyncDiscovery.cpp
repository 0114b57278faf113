#include "net/SyncDiscovery.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "core/FolderKey.h"
#include "crypto/CryptoFactory.h"
#include "util/posix/RandomSource.h"

namespace {

struct ByteOrder {
  bool operator()(const ByteVector& a, const ByteVector& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Every registered discovery, in start order (a removal moves the last one
// into the gap), by share id, and the key the last look-up found.
struct DiscoveryRegistry {
  std::mutex mutex;
  std::vector<SyncDiscovery*> discoveries;
  std::multimap<ByteVector, SyncDiscovery*, ByteOrder> byShareId;
  std::weak_ptr<FolderKey> lastHit;
};

DiscoveryRegistry& Registry() {
  static DiscoveryRegistry* registry = new DiscoveryRegistry;
  return *registry;
}

bool HashMatches(const uint8_t* identity, const FolderKey& key) {
  const auto sha = CreateSha2();
  uint8_t digest[32];
  sha->Update(identity, SyncDiscovery::kShareHashSaltSize).Update(key.GetShareId());
  if (!sha->Final(digest, sizeof digest)) return false;
  return CRYPTO_memcmp(digest, identity + SyncDiscovery::kShareHashSaltSize, sizeof digest) == 0;
}

}  // namespace

SyncDiscovery::SyncDiscovery(std::shared_ptr<FolderKey> key) : key_(std::move(key)) {}

std::shared_ptr<SyncDiscovery> SyncDiscovery::Create(std::shared_ptr<FolderKey> key) {
  std::shared_ptr<SyncDiscovery> discovery(new SyncDiscovery(std::move(key)));
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.discoveries.push_back(discovery.get());
  registry.byShareId.emplace(discovery->key_->GetShareId(), discovery.get());
  return discovery;
}

SyncDiscovery::~SyncDiscovery() {
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  auto& list = registry.discoveries;
  const auto slot = std::find(list.begin(), list.end(), this);
  if (slot != list.end()) {
    *slot = list.back();
    list.pop_back();
  }
  auto [first, last] = registry.byShareId.equal_range(key_->GetShareId());
  for (; first != last; ++first) {
    if (first->second == this) {
      registry.byShareId.erase(first);
      break;
    }
  }
  if (registry.lastHit.lock() == key_) registry.lastHit.reset();
}

std::shared_ptr<FolderKey> SyncDiscovery::FindKeyByShareId(const ByteVector& shareId) {
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  const auto found = registry.byShareId.find(shareId);
  if (found == registry.byShareId.end()) return nullptr;
  registry.lastHit = found->second->key_;
  return found->second->key_;
}

std::shared_ptr<FolderKey> SyncDiscovery::FindKeyByShareHash(const uint8_t* identity, size_t length,
                                                             bool* badLength) {
  if (length != kShareHashSize) {
    *badLength = true;
    return nullptr;
  }
  auto& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  if (auto cached = registry.lastHit.lock(); cached && HashMatches(identity, *cached)) {
    return cached;
  }
  for (const SyncDiscovery* discovery : registry.discoveries) {
    if (HashMatches(identity, *discovery->key_)) {
      registry.lastHit = discovery->key_;
      return discovery->key_;
    }
  }
  return nullptr;
}

uint8_t* SyncDiscovery::MakeShareHash(const ByteVector& shareId, size_t* length) {
  auto* hash = static_cast<uint8_t*>(OPENSSL_malloc(kShareHashSize));
  if (hash == nullptr) return nullptr;
  const auto sha = CreateSha2();
  if (ReadRandomBytes(hash, kShareHashSaltSize) != kShareHashSaltSize ||
      !sha->Update(hash, kShareHashSaltSize)
           .Update(shareId)
           .Final(hash + kShareHashSaltSize, kShareHashSize - kShareHashSaltSize)) {
    OPENSSL_free(hash);
    return nullptr;
  }
  *length = kShareHashSize;
  return hash;
}

void SyncDiscovery::FreeShareHash(uint8_t* hash) {
  OPENSSL_free(hash);
}
