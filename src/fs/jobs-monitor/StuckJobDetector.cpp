#include "fs/jobs-monitor/StuckJobDetector.h"

#include <memory>

#include "core/CoreClock.h"
#include "core/SyncMessageThread.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"

void StuckJobDetector::Start(const Worker::Job* job) {
  Reset(job, CachedMonotonicSeconds());
}

void StuckJobDetector::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job_ == nullptr) return;
  }
  Reset(nullptr, -1);
}

void StuckJobDetector::Reset(const Worker::Job* job, int64_t time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_ != nullptr && (stuck_ || longRunning_)) {
    // A gone monitor took its marks with it.
    if (std::shared_ptr<JobActivityMonitor> monitor = job_->GetActivityMonitor()) {
      // The old job's address is only a key there: the job may be gone by
      // the time this runs.
      const int32_t activity = job_->GetActivity();
      const Worker::Job* old = job_;
      const bool stuck = stuck_;
      RunOnMessageThread([monitor = std::move(monitor), activity, old, stuck] {
        monitor->RemoveLongRunningJob(activity);
        if (stuck) monitor->UnmarkStuck(old);
      });
    }
  }
  if (job != nullptr) {
    const std::shared_ptr<JobActivityMonitor> monitor = job->GetActivityMonitor();
    tracked_ = monitor != nullptr && monitor->HasActivity(job);
  }
  job_ = job;
  longRunning_ = false;
  stuck_ = false;
  start_ = time;
  lastProgress_ = time;
  quiet_.store(job_ == nullptr, std::memory_order_relaxed);
}

void StuckJobDetector::Touch() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_ == nullptr) return;
  lastProgress_ = CachedMonotonicSeconds();
  if (tracked_) {
    if (std::shared_ptr<JobActivityMonitor> monitor = job_->GetActivityMonitor()) {
      monitor->UpdateActiveJob(*job_, lastProgress_);
    }
  }
  if (stuck_) dirty_.store(true, std::memory_order_relaxed);
}

void StuckJobDetector::Check() {
  // Idle, or already stuck and tracked: nothing changes until progress, a
  // busy flag change or a reset asks again.
  if (!dirty_.load(std::memory_order_relaxed) && quiet_.load(std::memory_order_relaxed)) return;
  dirty_.store(false, std::memory_order_relaxed);
  std::lock_guard<std::mutex> lock(mutex_);
  if (job_ == nullptr) return;
  const std::shared_ptr<JobActivityMonitor> monitor = job_->GetActivityMonitor();
  if (!monitor) return;
  if (!longRunning_ && monitor->IsLongRunningSince(start_)) {
    longRunning_ = true;
    monitor->AddLongRunningJob(job_->GetActivity());
  }
  if (job_->IsBusy()) {
    const bool over = monitor->IsStuckSince(lastProgress_);
    if (stuck_ && !over) {
      stuck_ = false;
      monitor->UnmarkStuck(job_);
    } else if (!stuck_ && over) {
      stuck_ = true;
      monitor->MarkStuck(job_, lastProgress_);
    }
  } else if (stuck_) {
    stuck_ = false;
    monitor->UnmarkStuck(job_);
  }
  if (!tracked_ && monitor->HasActivity()) {
    // Somebody started watching after the job began.
    tracked_ = true;
    monitor->AddActiveJob(*job_, lastProgress_);
  }
  quiet_.store(stuck_ && tracked_, std::memory_order_relaxed);
}

const Worker::Job* StuckJobDetector::GetJob() {
  std::lock_guard<std::mutex> lock(mutex_);
  return job_;
}
