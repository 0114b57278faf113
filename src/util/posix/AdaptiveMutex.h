#pragma once

#include <pthread.h>

// A mutex that spins for a moment before it sleeps: for a lock that many
// threads take for a few instructions each, where sleeping and waking costs
// far more than the wait. Meets the standard Lockable requirements (use it
// with std::condition_variable_any). Like std::mutex it may be unlocked by a
// child process after fork, whatever thread locked it.
class AdaptiveMutex {
 public:
  AdaptiveMutex();
  ~AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock();
  bool try_lock();
  void unlock();

 private:
  pthread_mutex_t mutex_;
};
