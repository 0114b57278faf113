#include "util/QuotaEntry.h"

#include <algorithm>
#include <limits>

namespace Quota {

namespace {

constexpr float kTwoTo64 = 18446744073709551616.0f;

float Smaller(const FloatPair& pair) {
  return std::min(pair[0], pair[1]);
}

// Takes up to bytes from the grant; returns the part it did not cover.
uint64_t TakeFromGrant(std::atomic<uint64_t>& grant, uint64_t bytes) {
  uint64_t current = grant.load(std::memory_order_relaxed);
  uint64_t taken = 0;
  do {
    if (current == 0) return bytes;
    taken = std::min(current, bytes);
  } while (!grant.compare_exchange_weak(current, current - taken, std::memory_order_relaxed));
  return bytes - taken;
}

// What was taken of a grant: the grant given minus what remains of it.
uint64_t UsedOf(uint64_t given, uint64_t remaining) {
  return given > remaining ? given - remaining : 0;
}

}  // namespace

bool IsReliableUdp(TransportKind kind) {
  return kind == TransportKind::kUtp || kind == TransportKind::kUtp2 ||
         kind == TransportKind::kUtp3 || kind == TransportKind::kProxyOverUtp3;
}

uint64_t WholeBytes(float value) {
  if (!(value >= 1.0f)) return 0;
  if (value >= kTwoTo64) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(value);
}

uint64_t Entry::Available() const {
  const uint64_t guaranteed = Guaranteed();
  const uint64_t extra = Extra();
  const uint64_t sum = guaranteed + extra;
  return sum < guaranteed ? std::numeric_limits<uint64_t>::max() : sum;
}

void Entry::Consume(uint64_t bytes) {
  const uint64_t rest = TakeFromGrant(extra_, bytes);
  if (rest != 0) TakeFromGrant(guaranteed_, rest);
  total_.fetch_add(bytes, std::memory_order_relaxed);
}

int64_t Entry::TakeUsed() {
  const uint64_t fromGuaranteed =
      UsedOf(WholeBytes(Smaller(share_)), guaranteed_.exchange(0, std::memory_order_relaxed));
  const uint64_t fromExtra =
      UsedOf(WholeBytes(Smaller(extraShare_)), extra_.exchange(0, std::memory_order_relaxed));
  constexpr uint64_t kMostUsed = std::numeric_limits<int64_t>::max();
  const uint64_t used = fromGuaranteed + fromExtra;
  used_ = static_cast<int64_t>(used < fromGuaranteed || used > kMostUsed ? kMostUsed : used);
  return used_;
}

void Entry::Settle(Accumulator& accumulator) {
  const int64_t used = TakeUsed();
  accumulator.used += used;
  for (size_t lane = 0; lane < share_.size(); ++lane) {
    const float beyondExtra = std::max(0.0f, static_cast<float>(used) - extraShare_[lane]);
    share_[lane] = std::max(0.0f, share_[lane] - beyondExtra);
    accumulator.unused[lane] += share_[lane];
  }
}

void Entry::SettleBelowLimit(Accumulator& accumulator) {
  const int64_t used = TakeUsed();
  accumulator.used += used;
  for (size_t lane = 0; lane < share_.size(); ++lane) {
    accumulator.unused[lane] += share_[lane] + extraShare_[lane] - static_cast<float>(used);
  }
}

void Entry::SetGrants(const FloatPair& share, const FloatPair& extraShare) {
  share_ = share;
  extraShare_ = extraShare;
  uint64_t guaranteed = WholeBytes(Smaller(share));
  const uint64_t extra = WholeBytes(Smaller(extraShare));
  if (guaranteed == 0 && extra == 0) {
    // A share that is not a whole byte in either form builds up here; a
    // negative one (a limit of 0 or less) must not leave a debt behind.
    for (size_t lane = 0; lane < fraction_.size(); ++lane) {
      fraction_[lane] = std::max(0.0f, fraction_[lane] + share[lane]);
    }
    guaranteed = WholeBytes(Smaller(fraction_));
    if (guaranteed == 0) {
      share_ = {};
      extraShare_ = {};
    } else {
      // The period's share is the whole bytes handed out. The rest stays
      // carried here; were it also the share, settling would return it as
      // unused to the others while it is still carried, and the connections
      // together would exceed the rate.
      const auto whole = static_cast<float>(guaranteed);
      for (float& lane : fraction_) lane -= whole;
      share_ = {whole, whole};
    }
  }
  guaranteed_.store(guaranteed, std::memory_order_relaxed);
  extra_.store(extra, std::memory_order_relaxed);
}

}  // namespace Quota
