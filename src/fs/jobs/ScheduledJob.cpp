#include "fs/jobs/ScheduledJob.h"

#include <utility>

#include "core/CoreLock.h"
#include "logging/Log.h"

ScheduledJob::ScheduledJob(IntervalFn interval, StartFn start, const char* taskName)
    : startJob_(std::move(start)) {
  ScopedCoreLock lock;
  task_ = std::make_unique<ScheduledTask>(
      std::move(interval),
      std::make_unique<ScheduledTaskCallback<ScheduledJob, &ScheduledJob::OnInvoke>>(this),
      taskName);
}

bool ScheduledJob::OnInvoke() {
  if (activeWorkers_ != 0) return false;
  startJob_();
  return true;
}

ScheduledJob::Worker::~Worker() {
  if (owner_ == nullptr) ASSERT_FATAL();
  --owner_->activeWorkers_;
}

void ScheduledJob::Worker::Attach(ScheduledJob& owner) {
  owner_ = &owner;
  ++owner.activeWorkers_;
}
