#pragma once

#include <coroutine>
#include <memory>
#include <optional>

#include "fs/jobs/BaseEntryJob.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

// An entry job whose work is two coroutines: one on a worker or disk thread
// (CoPerform), one on the core thread (CoComplete). Each may suspend; a
// suspension sends the job through the controller's queue again, and the
// next dispatch resumes it where it stopped.
//
// Phases: 0 not started; 1 the disk coroutine is to start or is suspended
// (step PERFORM_DISK); 2 the disk part is done, the core coroutine is to
// start; 3 the core coroutine is suspended; 4 finished (steps COMPLETE).
// Threads: as every entry job; the coroutines run on the thread of their
// step, one at a time.
class BaseEntryCoJob : public BaseEntryJob {
 public:
  using Task = CoTask::BaseTask<std::suspend_never>;

  using BaseEntryJob::BaseEntryJob;
  ~BaseEntryCoJob() override;

  // Decided on the core thread at the first dispatch: SKIP, PERFORM,
  // PERFORM_DISK or COMPLETE.
  virtual int32_t GetFirstStep(SyncFilesController& controller) = 0;
  // The coroutine of the pool thread; runs up to its first suspension when made.
  virtual Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) = 0;
  // The coroutine of the core thread.
  virtual Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) = 0;

  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

  int32_t GetPhase() const { return phase_; }
  // Points the job at entry: its path, and its reference when it is in the
  // tree.
  void ResetToEntry(SyncFileEntry* entry);

 private:
  struct RunState {
    // Walks yield to the core thread once per 8,192 steps, not at each one.
    CoUtil::Scheduler scheduler{8191};
    std::optional<Task> task;
  };
  // A fresh run state; the old one's task, if any, is destroyed.
  void ResetRunState() { run_ = std::make_unique<RunState>(); }
  bool HoldsSuspendedTask() const { return run_ && run_->task && !run_->task->IsDone(); }

  std::unique_ptr<RunState> run_;
  int32_t phase_ = 0;
};
