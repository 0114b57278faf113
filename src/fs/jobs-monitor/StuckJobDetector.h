#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "fs/Worker.h"

class JobActivityMonitor;

// Watches the job one worker or disk thread runs, and since when, so that
// the per-second check can report it stuck to its monitor and withdraw the
// report later. One per thread, owned by its Worker.
//
// Threads: Reset and MarkChanged on the worker thread; Check on the core
// thread under the core lock. All under mutex_; a watched job outlives its
// watch (destroying a job whose watch is open is fatal), so Check may read
// it under the mutex.
class StuckJobDetector {
 public:
  StuckJobDetector() = default;
  StuckJobDetector(const StuckJobDetector&) = delete;
  StuckJobDetector& operator=(const StuckJobDetector&) = delete;

  // Withdraws, through the core thread, a stuck report made for the job
  // watched so far; then watches job from since (a CachedMonotonicSeconds
  // value), or with no job stops watching.
  void Reset(const Worker::Job* job, int64_t since);
  // The next check evaluates the watched job even when it would skip it.
  void MarkChanged();
  // Reports the watched job stuck when it has been idle-flagged and running
  // for the monitor's stuck time-out, and withdraws a report that no longer
  // holds (the job's idle flag cleared).
  void Check();

  const Worker::Job* GetJob();

 private:
  void WithdrawLocked();

  std::mutex mutex_;
  const Worker::Job* job_ = nullptr;
  std::weak_ptr<JobActivityMonitor> monitor_;
  int64_t since_ = -1;
  bool reported_ = false;
  bool changed_ = false;
};
