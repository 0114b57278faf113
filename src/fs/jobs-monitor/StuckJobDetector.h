#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "fs/Worker.h"

// Watches the one job a thread runs: since when, and since its last
// progress; the core thread's per-second check counts it long-running, marks
// it stuck, and withdraws the mark once it progresses again or stops being
// busy. Every worker thread, disk thread and activity scope owns one.
//
// Threads: Start, Stop, Reset and Touch on the thread that runs the job;
// Check on the core thread (core lock held). All fields under mutex_ except
// dirty_, which MarkDirty sets from the job's thread and Check reads and
// clears before it takes the mutex. An attached job outlives its attachment
// (destroying a job whose detector is attached is fatal), so Check may read
// it under the mutex. Marks in the monitor change only on the core thread:
// a detach on another thread posts its clean-up there.
class StuckJobDetector {
 public:
  StuckJobDetector() = default;
  StuckJobDetector(const StuckJobDetector&) = delete;
  StuckJobDetector& operator=(const StuckJobDetector&) = delete;

  // Watches the job from now.
  void Start(const Worker::Job* job);
  // Stops watching, when a job is attached.
  void Stop();
  // Switches to another job (or none) from the given core second; the
  // long-running count and the stuck mark of the job watched so far are
  // withdrawn on the core thread.
  void Reset(const Worker::Job* job, int64_t time);
  // The attached job made progress. Any thread.
  void Touch();
  // A check is wanted even though nothing else asks for one (the job's busy
  // flag changed). Any thread, without the lock.
  void MarkDirty() { dirty_.store(true, std::memory_order_relaxed); }
  // The per-second check.
  void Check();

  const Worker::Job* GetJob();

 private:
  std::atomic<bool> dirty_{false};
  std::mutex mutex_;
  const Worker::Job* job_ = nullptr;
  int64_t start_ = -1;
  int64_t lastProgress_ = -1;
  bool tracked_ = false;
  bool longRunning_ = false;
  bool stuck_ = false;
  // No job, or a job both stuck and tracked: the check's quick return reads
  // it without the lock. Written under the lock.
  std::atomic<bool> quiet_{true};
};
