#include "fs/jobs/ScheduledJob.h"

#include <utility>

ScheduledJob::ScheduledJob(IntervalFn interval, JobFn job, const char* taskName)
    : job_(std::move(job)),
      task_(std::make_unique<ScheduledTask>(
          std::move(interval),
          std::make_unique<ScheduledTaskCallback<ScheduledJob, &ScheduledJob::OnInvoke>>(this),
          taskName)) {
  task_->Schedule("start");
}

bool ScheduledJob::OnInvoke() {
  if (!running_) {
    running_ = true;
    job_();
    running_ = false;
  }
  task_->Schedule("interval");
  return true;
}
