#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/ScheduledTask.h"

// A periodic job of a folder on the core message thread: a named task that
// runs the job function every interval (asked of the interval function each
// time the task is armed again, so a changed setting applies from the next
// run) and skips a run while the job is still running. Destroying it ends
// the task. Made, run and destroyed under the core lock.
class ScheduledJob {
 public:
  using IntervalFn = std::function<int32_t()>;
  using JobFn = std::function<void()>;

  // Arms the task at once: the first run is one interval away.
  ScheduledJob(IntervalFn interval, JobFn job, const char* taskName);
  ScheduledJob(const ScheduledJob&) = delete;
  ScheduledJob& operator=(const ScheduledJob&) = delete;

  ScheduledTask& GetTask() { return *task_; }

 private:
  bool OnInvoke();

  JobFn job_;
  bool running_ = false;
  std::unique_ptr<ScheduledTask> task_;
};
