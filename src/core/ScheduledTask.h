#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/BaseTask.h"
#include "core/ScheduledTaskCallback.h"

// The common named task of the core: runs its callback at most once per
// interval when scheduled, at once when overdue or asked to run now, and
// again one second later while the callback reports failure. Times are whole
// seconds of CoreClock::seconds.
//
// Threads: core thread, under the core lock.
class ScheduledTask : public BaseTask {
 public:
  using IntervalFn = std::function<int32_t()>;

  // A fixed interval in seconds.
  ScheduledTask(int32_t intervalSeconds, std::unique_ptr<ScheduledTaskCallbackBase> callback,
                const char* name);
  // An interval asked from the function at every scheduling decision, so
  // that one taken from settings applies from the next Schedule.
  ScheduledTask(IntervalFn intervalFn, std::unique_ptr<ScheduledTaskCallbackBase> callback,
                const char* name);

  // Arms the task with a reason for the log (null: none). The reason is
  // replaced even when the task is armed already; the due time of an armed
  // task does not move. When more than one interval has passed since the last
  // run, the task runs at the loop's next run-request turn, else when due at
  // a per-second turn.
  void Schedule(const char* reason);
  // Runs the task at the loop's next run-request turn.
  void RunNow(const std::string& reason);
  void Cancel();

  void OnTick() override;
  void OnRunRequest() override;

  bool IsArmed() const { return armed_; }
  // The reason of the last Schedule or RunNow.
  const std::string& GetReason() const { return reason_; }
  int64_t GetLastRun() const { return lastRun_; }
  int64_t GetNextRun() const { return nextRun_; }

 private:
  void RunCallback(const char* word);

  std::unique_ptr<ScheduledTaskCallbackBase> callback_;
  IntervalFn intervalFn_;
  int64_t lastRun_ = 0;
  int64_t nextRun_ = 0;
  bool armed_ = false;
  bool runNow_ = false;
  const char* name_;
  std::string reason_;
};
