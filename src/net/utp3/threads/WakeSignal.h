#pragma once

#include <atomic>
#include <cstdint>

#include "util/posix/Semaphore.h"

namespace Utp3 {

// A worker thread's wake-up: a semaphore with a posted flag, so that a
// sleeping thread holds at most one pending post however many wake it.
//
// Threads: any thread wakes; the one owner waits.
struct WakeSignal {
  // Posts only when the flag goes from 0 to 1.
  void Wake() {
    uint8_t expected = 0;
    if (posted.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) semaphore.Post();
  }
  void Wait() {
    semaphore.Wait();
    posted.store(0, std::memory_order_release);
  }
  // At most timeoutMs; true when woken.
  bool WaitMs(int64_t timeoutMs) {
    if (!semaphore.WaitMs(timeoutMs)) return false;
    posted.store(0, std::memory_order_release);
    return true;
  }
  // Takes every pending post without waiting.
  void Drain() {
    while (semaphore.TryWait()) posted.store(0, std::memory_order_release);
  }

  Semaphore semaphore;
  std::atomic<uint8_t> posted{0};
};

}  // namespace Utp3
