#include "fs/jobs-monitor/StuckJobDetector.h"

#include <utility>

#include "core/CoreClock.h"
#include "core/SyncMessageThread.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"

void StuckJobDetector::Reset(const Worker::Job* job, int64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job == nullptr && job_ == nullptr) return;
  WithdrawLocked();
  job_ = job;
  since_ = job != nullptr ? since : -1;
  monitor_ = job != nullptr ? job->GetActivityMonitor() : nullptr;
  changed_ = false;
}

void StuckJobDetector::WithdrawLocked() {
  if (!reported_) return;
  reported_ = false;
  // The stuck list belongs to the core thread; the job's address is only
  // its key there, so it may be gone by the time the function runs. When
  // the core thread has stopped, nobody reads the list any more.
  PostFunctionToMessageThread([monitor = monitor_, job = job_] {
    if (std::shared_ptr<JobActivityMonitor> held = monitor.lock()) held->UnmarkStuck(job);
  });
}

void StuckJobDetector::MarkChanged() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_ = true;
}

void StuckJobDetector::Check() {
  std::lock_guard<std::mutex> lock(mutex_);
  changed_ = false;
  if (job_ == nullptr) return;
  const std::shared_ptr<JobActivityMonitor> monitor = monitor_.lock();
  if (!monitor) return;
  const bool stuck =
      job_->IsIdle() && CachedMonotonicSeconds() - since_ >= monitor->GetStuckTimeout();
  if (stuck && !reported_) {
    monitor->MarkStuck(job_, since_);
    reported_ = true;
  } else if (!stuck && reported_) {
    monitor->UnmarkStuck(job_);
    reported_ = false;
  }
}

const Worker::Job* StuckJobDetector::GetJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_;
}
