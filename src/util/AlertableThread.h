#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "util/posix/CpuMask.h"
#include "util/posix/PosixThread.h"

// Base of the long-lived service threads that sleep until they are woken or
// time out (the core message thread, the profiler). It ties a virtual body to
// a PosixThread handle and defines the stop protocol: set the stop flag, wake
// the thread, join it. Waking is the subclass's business (Alert).
//
// Threads: Start and Stop run on the controlling thread; Run on the started
// thread, which polls IsStopping at the top of each pass; Alert on any thread
// at any time, also while the thread is stopping.
class AlertableThread {
 public:
  // Records CachedMonotonicSeconds as the creation time.
  AlertableThread();
  // The owner stops the thread first.
  virtual ~AlertableThread() = default;
  AlertableThread(const AlertableThread&) = delete;
  AlertableThread& operator=(const AlertableThread&) = delete;

  // The thread body: returns when the stop flag is seen or the work ends.
  virtual void Run() {}
  // Wakes the thread if it waits. Repeated alerts before the thread runs
  // should cost one wake-up (a binary semaphore).
  virtual void Alert() = 0;
  // When the handle's running flag is set: clears it, sets the stop flag,
  // alerts, and returns what joining the handle returns. Otherwise (never
  // started, or stopped already) returns 0 and does nothing.
  virtual int Stop(PosixThread& thread);

  // Starts Run on a new thread of the handle; mask is the affinity of the
  // thread's kind, passed on unchanged. Returns what PosixThread::StartRaw
  // returns.
  bool Start(PosixThread& thread, CpuMask mask);

  bool IsStopping() const { return stop_.load(); }
  // The stop flag is never cleared by this class: a subclass that starts its
  // thread again clears it first.
  void SetStopFlag(bool value) { stop_.exchange(value); }

  // The started thread's id; 0 before the first start.
  pthread_t GetThreadId() const { return threadId_; }
  int64_t GetCreationTime() const { return creationTime_; }

 private:
  static void* Entry(void* object);

  pthread_t threadId_ = 0;
  std::atomic<bool> stop_{false};
  const int64_t creationTime_;
};
