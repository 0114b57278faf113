#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/ScheduledTask.h"

// A named maintenance task of a folder on the core thread that starts one
// job when it fires and declines while a job it started still exists: the
// task then stays armed and tries again a second later. The task is armed
// and run at once through GetTask (Schedule, RunNow); its interval is asked
// of the interval function each time the task computes its next run, so a
// changed setting applies from the next run. Destroying the ScheduledJob
// ends the task; a job attached to it may still end later, on any thread.
//
// Threads: core thread; made under the core lock.
class ScheduledJob {
 public:
  using IntervalFn = std::function<int32_t()>;
  using StartFn = std::function<void()>;

  // Mixed into every job a ScheduledJob starts: while the job exists, its
  // owner starts no other.
  class Worker {
   public:
    Worker() = default;
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;
    virtual ~Worker();
    // Before the job is queued.
    void Attach(ScheduledJob& owner);

   private:
    // The owner's count of live jobs, shared so that a job may end after its
    // owner.
    std::shared_ptr<std::atomic<uint32_t>> count_;
  };

  // start makes one job, attaches it and queues it (or does its work in
  // place, attaching nothing). The task is not armed yet.
  ScheduledJob(IntervalFn interval, StartFn start, const char* taskName);
  ScheduledJob(const ScheduledJob&) = delete;
  ScheduledJob& operator=(const ScheduledJob&) = delete;

  ScheduledTask& GetTask() { return *task_; }
  uint32_t GetActiveWorkers() const { return activeWorkers_->load(); }

  // When the task fires: false (declined) while a job is still attached.
  bool OnInvoke();

 private:
  std::unique_ptr<ScheduledTask> task_;
  std::shared_ptr<std::atomic<uint32_t>> activeWorkers_ =
      std::make_shared<std::atomic<uint32_t>>(0);
  StartFn startJob_;
};
