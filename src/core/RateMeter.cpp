#include "core/RateMeter.h"

#include "util/TimeBase.h"

RateMeter::RateMeter(Clock clock, Window window)
    : clock_(clock != nullptr ? clock : GetMonotonicNanoseconds), window_(window) {}

std::pair<uint64_t, uint64_t> RateMeter::Update() {
  const int64_t now = clock_();
  if (now - lastUpdate_ < kMinInterval) return {0, 0};
  const Sample taken{counterA_.load(), counterB_.load(), now};
  const std::pair<uint64_t, uint64_t> growth{taken.a - snapshot_.a, taken.b - snapshot_.b};
  lastUpdate_ = now;
  snapshot_ = taken;

  if (ringSize_ == 0) {
    // What was counted since construction, taken as counted over one
    // shortest interval.
    rateA_.store(static_cast<uint64_t>(static_cast<double>(taken.a) / 0.8),
                 std::memory_order_relaxed);
    rateB_.store(static_cast<uint64_t>(static_cast<double>(taken.b) / 0.8),
                 std::memory_order_relaxed);
  } else {
    const Sample& oldest = ring_[ringStart_];
    const double seconds = static_cast<double>(now - oldest.time) / 1e9;
    rateA_.store(static_cast<uint64_t>(static_cast<double>(taken.a - oldest.a) / seconds),
                 std::memory_order_relaxed);
    rateB_.store(static_cast<uint64_t>(static_cast<double>(taken.b - oldest.b) / seconds),
                 std::memory_order_relaxed);
    if (window_ == Window::kRecent) {
      if (growth.first == 0) rateA_.store(0, std::memory_order_relaxed);
      if (growth.second == 0) rateB_.store(0, std::memory_order_relaxed);
    }
  }

  const int capacity = window_ == Window::kRecent ? 2 : kSamples;
  if (ringSize_ < capacity) {
    ring_[(ringStart_ + ringSize_) % kSamples] = taken;
    ++ringSize_;
  } else {
    ring_[ringStart_] = taken;
    ringStart_ = (ringStart_ + 1) % capacity;
  }
  return growth;
}

std::pair<uint64_t, uint64_t> RateMeter::Reset() {
  counterA_.store(0);
  counterB_.store(0);
  rateA_.store(0, std::memory_order_relaxed);
  rateB_.store(0, std::memory_order_relaxed);
  ringStart_ = 0;
  ringSize_ = 0;
  lastUpdate_ = 0;
  // The growth is counted from the zeroed counters, not from what the last
  // update read before them.
  snapshot_ = Sample();
  return Update();
}
