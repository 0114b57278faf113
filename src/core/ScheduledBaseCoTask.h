#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/BaseTask.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

// Runs a coroutine (CoTask::BaseTask) on the core thread like a scheduled
// task: a run starts on a timer, on a scheduling request or at once, and
// while it runs the loop resumes the coroutine once per pass until it
// finishes, unless it sleeps until woken. Each run gets a new coroutine from
// the factory. The task is on both the task list and the poll list.
// Instantiated for CoTask::BaseTask<std::suspend_always> (the coroutine first
// runs at the next poll) and CoTask::BaseTask<std::suspend_never> (it runs up
// to its first suspension when the run starts).
//
// Threads: core thread, under the core lock.
template <class T>
class ScheduledBaseCoTask : public BaseTask {
 public:
  using Factory = std::function<T(CoUtil::Scheduler&)>;
  using IntervalFn = std::function<int32_t()>;

  // schedulerMask is the mask of the scheduler handed to the coroutines: 0
  // yields at every poll, 2^n - 1 at one poll in 2^n.
  ScheduledBaseCoTask(IntervalFn intervalFn, Factory factory, const char* name,
                      uint64_t schedulerMask = 0);
  // Without an interval every scheduling of an idle task runs it at once.
  ScheduledBaseCoTask(Factory factory, const char* name, uint64_t schedulerMask = 0);
  // Destroys a running coroutine without resuming it.
  ~ScheduledBaseCoTask() override;

  // Arms the task with a reason (null: none). An armed task keeps its first
  // reason. Scheduled while a run goes on, the task is due an interval after
  // that run ends.
  void Schedule(const char* reason);
  // Runs the task at the loop's next run-request turn, or when the current
  // run has ended.
  void ForceRun(const std::string& reason);
  bool IsRunning() const { return coroutine_.has_value(); }
  bool IsSleeping() const { return coroutine_.has_value() && coroutine_->IsSleeping(); }
  // Ends the sleep of a running coroutine: it is resumed at the next pass.
  void WakeUp();
  // Destroys a running coroutine without resuming it; the run counts as
  // ended now.
  void Abort();

  void OnTick() override;
  void OnRunRequest() override;
  bool Poll() override;

  int64_t GetLastRun() const { return lastRun_; }
  int64_t GetNextRun() const { return nextRun_; }
  bool IsArmed() const { return armed_; }
  // Disarms the task (a run under way goes on); false when it was not armed.
  bool Cancel();
  // The reason the task was last armed or forced with.
  const std::string& GetReason() const { return reason_; }

 private:
  void StartRun(const char* word);
  // After a run finished or was aborted: the run's end time, and when the
  // task was scheduled meanwhile, its next due time.
  void EndRun();

  CoUtil::Scheduler scheduler_;
  Factory factory_;
  IntervalFn intervalFn_;
  std::optional<T> coroutine_;
  int64_t lastRun_ = 0;
  int64_t nextRun_ = 0;
  bool armed_ = false;
  bool runNow_ = false;
  const char* name_;
  std::string reason_;
};

extern template class ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_always>>;
extern template class ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_never>>;
