#pragma once

#include <atomic>
#include <cstdint>

namespace Utp3 {

// A socket's current round-trip figures in milliseconds. The dispatch thread
// refreshes them from the send queue's tracker; the acknowledgement thread
// and the service read them, hence atomics.
struct RttValues {
  std::atomic<uint32_t> average{1};
  std::atomic<uint32_t> maximum{1};

  RttValues() = default;
  RttValues(uint32_t averageMs, uint32_t maximumMs) : average(averageMs), maximum(maximumMs) {}
};

}  // namespace Utp3
