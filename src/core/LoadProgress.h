#pragma once

#include <atomic>
#include <cstdint>

// Progress of applying the saved state at start: the state loading fills it
// (start, totals, a transfer that fails to load taken off the total) and
// counts each loaded folder and job; the local API reads it. The counters are
// atomics, read by any thread; start is written by the loading thread before
// others read it.
struct LoadProgress {
  using MicrosecondsSource = uint64_t (*)();

  // The monotonic microseconds of GetMonotonicMicroseconds unless a test
  // gives its own clock.
  explicit LoadProgress(MicrosecondsSource clock = nullptr);

  // Counts one transfer loaded with its entries and recomputes the average
  // speed in entries per second since start.
  void AddLoadedTransfer(int64_t entries);
  int64_t Now() const;

  int64_t start = 0;                        // monotonic microseconds
  std::atomic<int64_t> transfersTotal{0};   // "total"
  std::atomic<int64_t> transfersLoaded{0};  // "loaded"
  std::atomic<int64_t> entriesTotal{0};     // "entries_total"
  std::atomic<int64_t> entriesLoaded{0};    // "entries_loaded"
  std::atomic<int64_t> entriesCurrent{0};   // "entries_current"
  std::atomic<int64_t> averageSpeed{0};     // "avg_speed"

 private:
  MicrosecondsSource clock_;
};
