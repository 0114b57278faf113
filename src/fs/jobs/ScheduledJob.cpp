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
  if (activeWorkers_->load() != 0) return false;
  startJob_();
  return true;
}

ScheduledJob::Worker::~Worker() {
  if (count_ == nullptr) ASSERT_FATAL();
  count_->fetch_sub(1);
}

void ScheduledJob::Worker::Attach(ScheduledJob& owner) {
  count_ = owner.activeWorkers_;
  count_->fetch_add(1);
}
