#pragma once

#include <atomic>
#include <cstdint>
#include <utility>

// Turns two growing byte counters into two rates in bytes per second,
// averaged over up to the last five effective updates (or fewer, as the
// owner asks). Which direction a counter stands for is the owner's choice (a
// disk thread counts bytes written in A and bytes read in B).
//
// Threads: Add on any thread (two separate atomic additions, no lock: it is
// on the path of every disk read and write); Update, Set and Reset on the
// owner's thread only (an addition racing with Set or Reset may be lost); the
// rates may be read on any thread, each as one whole value.
class alignas(64) RateMeter {
 public:
  // Monotonic nanoseconds; tests pass their own clock.
  using Clock = int64_t (*)();

  // The rates of a meter made with a recent window are the average over its
  // last two updates, and 0 for a counter that did not grow in the last one:
  // what a user reads as the speed of now, not of several seconds ago.
  enum class Window : uint8_t { kFiveUpdates, kRecent };

  explicit RateMeter(Clock clock = nullptr, Window window = Window::kFiveUpdates);
  RateMeter(const RateMeter&) = delete;
  RateMeter& operator=(const RateMeter&) = delete;

  void Add(uint64_t a, uint64_t b) {
    counterA_.fetch_add(a);
    counterB_.fetch_add(b);
  }

  // For an owner that tracks totals itself: the counters become them. Totals
  // never fall below what the last update read.
  void Set(uint64_t a, uint64_t b) {
    counterA_.store(a);
    counterB_.store(b);
  }

  // Counters, rates and samples start again, and an update runs at once:
  // what other threads added meanwhile counts as added over 0.8 seconds.
  // Returns that update's growth.
  std::pair<uint64_t, uint64_t> Reset();

  // Recomputes the rates when at least 0.8 seconds have passed since the
  // last update that took effect. Returns the growth of each counter since
  // that update; (0, 0) when this one does not take effect.
  std::pair<uint64_t, uint64_t> Update();

  // The counters as they stand: all that was added, whether or not an
  // update has taken it yet.
  std::pair<uint64_t, uint64_t> Counters() const { return {counterA_.load(), counterB_.load()}; }

  uint64_t GetRateA() const { return rateA_.load(std::memory_order_relaxed); }
  uint64_t GetRateB() const { return rateB_.load(std::memory_order_relaxed); }

 private:
  struct Sample {
    uint64_t a = 0;
    uint64_t b = 0;
    int64_t time = 0;
  };
  static constexpr int kSamples = 5;
  static constexpr int64_t kMinInterval = 800000000;

  // The counters keep a cache line of their own, apart from the owner's
  // update state, so that additions from other threads do not contend with it.
  std::atomic<uint64_t> counterA_{0};
  std::atomic<uint64_t> counterB_{0};

  alignas(64) const Clock clock_;
  const Window window_;
  int64_t lastUpdate_ = 0;
  Sample snapshot_;
  Sample ring_[kSamples];
  int ringStart_ = 0;
  int ringSize_ = 0;
  std::atomic<uint64_t> rateA_{0};
  std::atomic<uint64_t> rateB_{0};
};
