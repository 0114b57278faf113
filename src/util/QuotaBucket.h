#pragma once

#include <boost/pool/pool.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "util/QuotaEntry.h"
#include "util/TimeBase.h"

namespace Quota {

class Transfer;

// Bytes counted for one owner (a transfer, or none) in one bucket. Records
// live while the owner, a pending request or a bound connection holds a
// reference.
struct OwnerRecord {
  std::atomic<uint64_t> bytes{0};
  std::atomic<uint64_t> references{1};
};

// Whether the share of the UDP connections is too low, and the rate per
// connection below which it is.
struct UdpShareCheck {
  bool tooLow = false;
  float minimumRate = 0;
};

// The factor by which, below the limits, the leftovers of a period are scaled
// before they are handed out again: the room between the limits and the
// measured rates, kept within [0.01, 20].
float UnderLimitScale(float rateLimit, float hardLimit, float limitedRate, float totalRate);

// The rate limiter of one direction (upload or download). Connections register
// an entry and send at most its grants; every tick measures what each entry
// sent, settles what it used of its last grants and gives it new ones: an
// equal share of the limits (limited connections share the rate limit, all
// connections share the hard limit) and an extra allowance made of what the
// others left unused. The bucket also counts the bytes of each owner.
//
// Threads: registration, removal, requests and the owner calls come from any
// thread, under mutex_, which guards the pending changes, the pool and the
// owner map. The ticks, SetMode and the UDP queries belong to the tick thread
// (the network layer's quota thread), which alone touches the active list,
// the mode and the history. Grants and totals are shared through the entries'
// atomics (see Entry).
class Bucket {
 public:
  // Monotonic nanoseconds; the tick's time source.
  using Clock = std::function<int64_t()>;
  // A limit passed as this is absent.
  static constexpr float kNoLimit = 2147483648.0f;
  static constexpr size_t kRateSamples = 60;

  explicit Bucket(Clock clock = GetMonotonicNanoseconds);
  Bucket(const Bucket&) = delete;
  Bucket& operator=(const Bucket&) = delete;

  // A new entry, active from the next tick; its grants are 0 until then.
  Entry* Register(ConnectionClass connectionClass, TransportKind kind);
  // The entry leaves at the next tick that finds it active; the caller no
  // longer touches it. A pending request of the entry is dropped.
  void Unregister(Entry* entry, TransportKind kind);
  // Counts a reliable-UDP connection among the exempt ones from now on.
  void ExemptUdpCount(Entry* entry, TransportKind kind);
  // Binds the entry to the owner's newest record at the next tick, and makes
  // it exempt then unless limited. The owner must have been added.
  void Request(const Transfer* owner, Entry* entry, bool limited);

  void AddOwner(const Transfer* owner);
  void ReleaseOwner(const Transfer* owner);
  // Bytes of the owner's newest record; 0 for an unknown owner.
  uint64_t GetOwnerBytes(const Transfer* owner) const;

  uint64_t TotalBytes() const { return totalBytes_.load(std::memory_order_relaxed); }
  // Sets the total to 0 and returns what it was, so that no byte counted in
  // between is lost.
  uint64_t ResetTotalBytes();

  void SetMode(bool enabled, bool limitLocal);

  // One period with rateLimit (L0) and hardLimit (L1) in bytes per second:
  // the precise form settles every period against its grants; the averaged
  // form watches the average rate of the last kRateSamples ticks and below
  // the limits hands out scaled leftovers. The first tick of a bucket counts
  // as 0.01 s.
  void TickPrecise(float rateLimit, float hardLimit);
  void TickAveraged(float rateLimit, float hardLimit);

  uint32_t LimitedUdpCount() const;
  // The rate each reliable-UDP connection may have, in megabits per second
  // times 1500 (a packet's bytes), truncated: rateA over all of them, or
  // rateB over the limited ones when that is smaller.
  int32_t UdpShare(float rateA, float rateB) const;
  // True when rateA over all reliable-UDP connections, or else rateB over the
  // limited ones, is below share (in UdpShare's unit); also gives that
  // minimum in bytes per second.
  UdpShareCheck IsUdpShareTooLow(float rateA, float rateB, int32_t share) const;

 private:
  struct Item {
    Entry* entry;  // null once removed
    OwnerRecord* record;
    uint64_t counted;  // of the entry's total
  };
  struct PendingRequest {
    OwnerRecord* record;
    Entry* entry;
    bool limited;
  };
  struct PoolAllocator {
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    static char* malloc(size_type size);
    static void free(char* block);
  };

  double ElapsedSeconds();
  void ApplyPendingChanges();
  void RemovePendingLocked();
  void BindRequestsLocked();
  void SortItems();
  void CutRemovedItems();
  void UpdateBoundary();
  size_t FindItem(const Entry* entry) const;
  void ReleaseRecord(OwnerRecord* record);
  void CleanUpOwnersLocked();
  uint64_t CountBytes(Item& item);
  Accumulator SettleAll(bool belowLimit);
  FloatPair PushRateSample(const FloatPair& sample);
  void Distribute(double seconds, float rateLimit, float hardLimit, const Accumulator& accumulator);
  uint32_t AllUdpCount() const;

  boost::pool<PoolAllocator> pool_;
  std::vector<Entry*> pendingRegistrations_;
  std::vector<Entry*> pendingRemovals_;
  std::vector<PendingRequest> pendingRequests_;
  mutable std::mutex mutex_;
  std::atomic<uint64_t> totalBytes_{0};
  std::atomic<uint64_t> deadRecords_{0};
  std::vector<Item> items_;
  size_t boundary_ = 0;  // items before it are limited
  uint8_t mode_ = 2;
  std::array<std::atomic<uint32_t>, kClassCount> udpCounts_{};
  bool underLimit_ = false;
  std::unordered_map<const Transfer*, std::list<OwnerRecord>> owners_;  // newest first
  std::array<FloatPair, kRateSamples> rateSamples_{};
  size_t nextSample_ = 0;
  std::array<double, 2> rateSum_{};
  Clock clock_;
  int64_t lastTick_ = 0;
  bool started_ = false;
};

// The pair of buckets a connection registers in; absent buckets limit
// nothing.
struct Links {
  Bucket* upload = nullptr;
  Bucket* download = nullptr;
};

}  // namespace Quota
