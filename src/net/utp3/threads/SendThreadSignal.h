#pragma once

#include <atomic>
#include <cstdint>

#include "util/posix/Semaphore.h"

namespace Utp3 {

// A send thread's wake-up: a semaphore with a posted flag, so that many
// wake requests between two waits cost one post, and the counters the
// context's statistics print ("i/p " wake-ups "/" posts).
//
// Threads: any thread wakes; the send thread waits.
struct SendThreadSignal {
  explicit SendThreadSignal(uint64_t threadIndex) : index(threadIndex) {}

  // Posts only when the flag goes from 0 to 1; counts the request.
  void Wake() {
    uint8_t expected = 0;
    if (posted.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) semaphore.Post();
    posts.fetch_add(1, std::memory_order_relaxed);
  }
  // The send thread, after its wait returned.
  void Woken() {
    posted.store(0, std::memory_order_release);
    wakeups.fetch_add(1, std::memory_order_relaxed);
  }

  std::atomic<uint64_t> wakeups{0};
  std::atomic<uint64_t> posts{0};
  Semaphore semaphore;
  std::atomic<uint8_t> posted{0};
  const uint64_t index;
};

}  // namespace Utp3
