/*
 * Drives a job's two coroutines, disk work and completion, through the queue's step calls. phase_
 * carries the state between calls: 0 not started, 1 disk work, 2 ready to complete, 3 completion
 * suspended, 4 finished. A suspended coroutine stays in run_ while the job is queued again, and
 * the next Perform or Complete resumes it.
 */
#include "fs/jobs/BaseEntryCoJob.h"

#include <utility>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"

BaseEntryCoJob::~BaseEntryCoJob() = default;

int32_t BaseEntryCoJob::GetNextStep(SyncFilesController& controller) {
  if (phase_ == 1) return PERFORM_DISK;
  if (phase_ >= 2) return COMPLETE;
  const int32_t step = GetFirstStep(controller);
  if (step == SKIP) return step;
  ResetRunState();
  if (step == PERFORM_DISK) phase_ = 1;
  if (step == COMPLETE) phase_ = 2;
  return step;
}

bool BaseEntryCoJob::Perform(SyncFilesController& controller) {
  if (run_ == nullptr) ResetRunState();
  if (!run_->task) {
    run_->task.emplace(CoPerform(controller, run_->scheduler));
  } else {
    run_->task->ResumeInnermost();
  }
  if (run_->task->IsDone()) {
    run_->task.reset();
    phase_ = 2;
  }
  return true;
}

bool BaseEntryCoJob::Complete(SyncFilesController& controller) {
  if (phase_ == 2) {
    ResetRunState();
    run_->task.emplace(CoComplete(controller, run_->scheduler));
    phase_ = 3;
  } else if (phase_ == 3 && HoldsSuspendedTask()) {
    run_->task->ResumeInnermost();
  }
  if (!HoldsSuspendedTask()) {
    phase_ = 4;
    return true;
  }
  if (phase_ != 1 && phase_ != 3) return true;
  // Through the queue once more: a core-thread suspension always on a later
  // pass, never inside this Complete.
  Detach();
  QueueJobParams params;
  params.atFront = true;
  params.dispatchMode = phase_ == 3 ? 3 : 0;
  // The queue owns the job from here, so no member may be used afterwards; false tells the caller
  // it was handed on.
  controller.QueueEntryJob(std::unique_ptr<BaseEntryJob>(this), params);
  return false;
}

// A detached entry or the tree root gives the job a path but no entry.
void BaseEntryCoJob::ResetToEntry(SyncFileEntry* entry) {
  ResetPath(entry->GetFullPathVector());
  if (entry->IsInTree() && !entry->IsTreeRoot()) SetEntry(entry);
}
