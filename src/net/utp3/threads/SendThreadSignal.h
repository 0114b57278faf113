#pragma once

#include <atomic>
#include <cstdint>

#include "net/utp3/threads/WakeSignal.h"

namespace Utp3 {

// A send thread's wake-up with the counters the context's statistics print
// ("i/p " wake-ups "/" posts).
//
// Threads: any thread wakes; the send thread waits.
struct SendThreadSignal : WakeSignal {
  explicit SendThreadSignal(uint64_t threadIndex) : index(threadIndex) {}

  // Posts only when the flag goes from 0 to 1; counts the request.
  void Wake() {
    WakeSignal::Wake();
    posts.fetch_add(1, std::memory_order_relaxed);
  }
  // The send thread, after its wait returned.
  void Woken() {
    posted.store(0, std::memory_order_release);
    wakeups.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> wakeups{0};
  std::atomic<uint64_t> posts{0};
  const uint64_t index;
};

}  // namespace Utp3
