#pragma once

#include <array>
#include <atomic>
#include <cstdint>

namespace Quota {

// Which connections a bucket may limit: the bucket's mode limits every class
// below it (mode 0 none, 1 remote only, 2 remote and local).
enum class ConnectionClass : uint8_t {
  kRemote = 0,
  kLocal = 1,   // an address of the local network
  kExempt = 2,  // never limited: in-process pipes, owners that asked for no limit
};
constexpr int kClassCount = 3;

enum class TransportKind : uint32_t {
  kProxy = 0,
  kTcp = 1,
  kUtp = 2,
  kUtp2 = 3,
  kUtp3 = 4,
  kInProcess = 5,
  kProxyOverUtp3 = 6,
};

// The transports that run over reliable UDP; only they are counted in a
// bucket's UDP counts.
bool IsReliableUdp(TransportKind kind);

// Lane 0 is measured against the direction's rate limit, lane 1 against the
// hard limit common to both directions.
using FloatPair = std::array<float, 2>;

// What the entries settled in one tick left: granted bytes they did not use,
// per lane, and bytes they used.
struct Accumulator {
  FloatPair unused{};
  int64_t used = 0;
};

// The whole part of a grant in bytes: 0 below one byte and for NaN, saturated
// at the top of the unsigned range.
uint64_t WholeBytes(float value);

// One connection's account in one bucket: what it may send in this period and
// what it has sent. 64 bytes, from the bucket's pool.
//
// The grants and the total are shared without a lock: the connection's
// network thread takes from the grants (compare-and-exchange, never below 0)
// and adds to the total; the tick thread takes the remainders (exchange with
// 0) and stores new grants, so bytes sent in between count in the next period.
// Every other field belongs to the tick thread once the entry is registered,
// except the UDP class, which belongs to the connection's thread.
class Entry {
 public:
  explicit Entry(ConnectionClass connectionClass)
      : class_(connectionClass), udpClass_(connectionClass) {}
  Entry(const Entry&) = delete;
  Entry& operator=(const Entry&) = delete;

  // Bytes the connection may send now.
  uint64_t Available() const;
  // Takes bytes from the extra grant first, then from the guaranteed grant,
  // neither below 0, and adds them to the total.
  void Consume(uint64_t bytes);

  uint64_t Guaranteed() const { return guaranteed_.load(std::memory_order_relaxed); }
  uint64_t Extra() const { return extra_.load(std::memory_order_relaxed); }
  uint64_t Total() const { return total_.load(std::memory_order_relaxed); }
  // Read on the tick thread, or while no tick runs.
  ConnectionClass Class() const { return class_; }
  // Tests of senders: grants as a tick would leave them.
  void SetGrantsForTesting(uint64_t guaranteed, uint64_t extra) {
    guaranteed_.store(guaranteed, std::memory_order_relaxed);
    extra_.store(extra, std::memory_order_relaxed);
  }

 private:
  friend class Bucket;

  // Takes the remainders of the last grants and accounts what was used of
  // them; the share left unused (usage beyond the extra allowance eats into
  // it) stays in the entry and joins the accumulator.
  void Settle(Accumulator& accumulator);
  // The same accounting, but everything granted and not used joins the
  // accumulator.
  void SettleBelowLimit(Accumulator& accumulator);
  // Stores the pairs and their whole parts as grants. A share that gives no
  // whole byte is carried in the fraction pair until it amounts to one.
  void SetGrants(const FloatPair& share, const FloatPair& extraShare);

  // Bytes used of the last grants, stored in used_.
  int64_t TakeUsed();

  std::atomic<uint64_t> guaranteed_{0};
  std::atomic<uint64_t> extra_{0};
  FloatPair share_{};
  FloatPair extraShare_{};
  int64_t used_ = 0;
  std::atomic<uint64_t> total_{0};
  FloatPair fraction_{};
  ConnectionClass class_;
  // The class under which the connection is counted in the UDP counts; it
  // moves to exempt at the connection's request, before the tick moves
  // class_.
  ConnectionClass udpClass_;
};

static_assert(sizeof(Entry) == 64);

}  // namespace Quota
