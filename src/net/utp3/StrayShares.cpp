#include "net/utp3/StrayShares.h"

#include <algorithm>
#include <cstring>

#include "util/Random.h"

namespace Utp3 {

namespace {

uint64_t Mix(uint64_t value) {
  value ^= value >> 33;
  value *= 0xFF51AFD7ED558CCDull;
  value ^= value >> 33;
  value *= 0xC4CEB9FE1A85EC53ull;
  value ^= value >> 33;
  return value;
}

}  // namespace

StrayShares::StrayShares() {
  RandomBytes(key_, sizeof(key_));
}

uint32_t StrayShares::BucketOf(const SockAddr& sender) const {
  uint64_t party = 0;
  if (sender.Family() == AF_INET) {
    std::memcpy(&party, &sender.v4.sin_addr, sizeof(sender.v4.sin_addr));
  } else {
    // The first 64 bits: the least network one subscriber is given.
    std::memcpy(&party, &sender.v6.sin6_addr, sizeof(party));
    party = Mix(party ^ key_[1]);
  }
  return static_cast<uint32_t>(Mix(party ^ key_[0] ^ (uint64_t(sender.Family()) << 56)) % kBuckets);
}

uint32_t StrayShares::Take(const SockAddr& sender) {
  const uint32_t bucket = BucketOf(sender);
  std::atomic<uint32_t>& count = counts_[bucket];
  const uint32_t own = count.load(std::memory_order_relaxed);
  const uint32_t parties = parties_.load(std::memory_order_relaxed);
  const uint32_t share = std::max(kLeastShare, kCapacity / (parties + 1));
  if (own >= share || total_.load(std::memory_order_relaxed) >= kCapacity) return kRefused;
  if (count.fetch_add(1, std::memory_order_relaxed) == 0)
    parties_.fetch_add(1, std::memory_order_relaxed);
  total_.fetch_add(1, std::memory_order_relaxed);
  return bucket + 1;
}

void StrayShares::Release(uint32_t ticket) {
  if (ticket == kRefused || ticket > kBuckets) return;
  total_.fetch_sub(1, std::memory_order_relaxed);
  if (counts_[ticket - 1].fetch_sub(1, std::memory_order_relaxed) == 1)
    parties_.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace Utp3
