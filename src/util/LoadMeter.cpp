#include "util/LoadMeter.h"

void LoadMeter::BeginIdle() {
  const uint64_t now = clock_();
  const uint64_t busyStart = busyStart_.load(std::memory_order_relaxed);
  if (busyStart != 0) busyInWindow_ += now - busyStart;
  idleStart_.store(now, std::memory_order_relaxed);
  busyStart_.store(0, std::memory_order_relaxed);
}

void LoadMeter::EndIdle() {
  const uint64_t now = clock_();
  const uint64_t idleStart = idleStart_.load(std::memory_order_relaxed);
  const uint64_t idlePeriod = idleStart != 0 ? now - idleStart : 0;
  busyStart_.store(now, std::memory_order_relaxed);
  idleStart_.store(0, std::memory_order_relaxed);
  if (windowStart_ == 0) {
    windowStart_ = now;
    return;
  }
  const uint64_t window = now - windowStart_;
  if (window < kWindowMicroseconds) return;
  double load = static_cast<double>(busyInWindow_) / static_cast<double>(window);
  // A wake-up after a wait of more than a second, closing a window of more
  // than two: the loop slept through it, whatever little it did at its start.
  if (idlePeriod >= kWindowMicroseconds && window >= 2 * kWindowMicroseconds) load = 0;
  load_.store(load > 1 ? 1 : load, std::memory_order_relaxed);
  windowStart_ = now;
  busyInWindow_ = 0;
}

double LoadMeter::GetLoad() const {
  const uint64_t busyStart = busyStart_.load(std::memory_order_relaxed);
  if (busyStart != 0) {
    if (clock_() - busyStart > kWindowMicroseconds) return 1;
    return load_.load(std::memory_order_relaxed);
  }
  // Waiting for more than a second (or never used): nothing to do, so idle,
  // whatever the last window said.
  const uint64_t idleStart = idleStart_.load(std::memory_order_relaxed);
  if (idleStart == 0 || clock_() - idleStart > kWindowMicroseconds) return 0;
  return load_.load(std::memory_order_relaxed);
}
