#pragma once

#include <cstdint>
#include <mutex>

// Bounds a log line that outside input can repeat (a refused connection, a
// dropped packet, a false report) to one line per interval: every event is
// counted, and the caller writes its line only when Count answers non-zero,
// quoting the number it answers (the events since the last line, this one
// included). The first events of a quiet spell (linesPerInterval of them)
// are written at once, so a single refusal, or a few of different callers,
// is never delayed.
//
// Threads: any thread; the count is under mutex_. One object per kind of line
// (and per peer, where each peer's lines are told apart).
class LogThrottle {
 public:
  explicit LogThrottle(uint64_t intervalMs = 1000, uint32_t linesPerInterval = 1)
      : intervalMs_(intervalMs), linesPerInterval_(linesPerInterval) {}

  // Counts one event at nowMs (a monotonic clock in milliseconds); the count
  // to write when a line is due, else 0.
  uint64_t Count(uint64_t nowMs);
  // The same, on the process's monotonic clock.
  uint64_t Count();

 private:
  std::mutex mutex_;
  const uint64_t intervalMs_;
  const uint32_t linesPerInterval_;
  uint64_t pending_ = 0;
  // The first line of the current interval, and the lines written in it.
  uint64_t intervalStartMs_ = 0;
  uint32_t linesInInterval_ = 0;
  bool wrote_ = false;
};
