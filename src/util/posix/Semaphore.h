#pragma once

#include <semaphore.h>

#include <cstdint>

// An unnamed process-private semaphore, starting at 0. Any thread.
class Semaphore {
 public:
  Semaphore();
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void Post();
  // Waits until posted; a signal's interruption waits on.
  void Wait();
  // Waits at most timeoutMs of the monotonic clock; true when posted.
  bool WaitMs(int64_t timeoutMs);
  // Takes a post if there is one, without waiting.
  bool TryWait();

 private:
  sem_t semaphore_;
};
