#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "net/utp3/SockAddr.h"

namespace Utp3 {

// What each party (an IPv4 address, an IPv6 /64) holds of the packets that
// wait for the listening socket's service (SYNs, resets and strays of no
// connection). One party sending by the hundred thousand a second would
// otherwise fill the queue, and another party's SYN would wait behind it
// for seconds or find no room. A party may hold a share of the queue that
// leaves room for one more party: the capacity divided among the parties
// holding any, plus one.
//
// Parties are counted in buckets of a keyed hash (a key drawn per engine),
// so that the receive thread that takes and the service that releases need
// no lock; a party cannot choose to share the bucket of another.
//
// Threads: Take from the receive thread, Release from the service (or the
// listening socket's destruction).
class StrayShares {
 public:
  static constexpr uint32_t kCapacity = 4096;
  static constexpr uint32_t kLeastShare = 2;
  static constexpr uint32_t kBuckets = 4096;
  // Take's answer when the party holds its share or the queue is full.
  static constexpr uint32_t kRefused = 0;

  StrayShares();
  // Counts one more packet of sender's party; its ticket for Release, or
  // kRefused (nothing counted).
  uint32_t Take(const SockAddr& sender);
  void Release(uint32_t ticket);
  uint32_t Total() const { return total_.load(std::memory_order_relaxed); }

 private:
  uint32_t BucketOf(const SockAddr& sender) const;

  uint64_t key_[2];
  std::array<std::atomic<uint32_t>, kBuckets> counts_{};
  std::atomic<uint32_t> parties_{0};
  std::atomic<uint32_t> total_{0};
};

}  // namespace Utp3
