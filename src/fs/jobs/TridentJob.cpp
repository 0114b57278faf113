/*
 * Moves a job between threads by passing ownership of the object itself along with a step value.
 * GetNextStep runs the first step and only records its answer, while Perform and FinishAsync run a
 * later one and feed the answer to GoToStep, which hands the job to a pool, keeps it or reports it
 * complete. When those two answer true the job is still the caller's; after false another owner
 * has it and may already have destroyed it. Resume enters the same switch from outside, where
 * completion has to be posted to a completer.
 */
#include "fs/jobs/TridentJob.h"

#include "core/RunContext.h"
#include "fs/DiskIO.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"

TridentJob::TridentJob(SyncFilesController& controller)
    : BaseEntryJob(controller), runContext_(controller.runContext) {}

TridentJob::TridentJob(SyncFilesController& controller, SyncFileEntry* entry)
    : BaseEntryJob(controller, entry), runContext_(controller.runContext) {}

TridentJob::TridentJob(SyncFilesController& controller, std::string_view absolutePath)
    : BaseEntryJob(controller, absolutePath), runContext_(controller.runContext) {}

TridentJob::TridentJob(SyncFilesController& controller, std::string_view path,
                       const FileEntryWeakPtr& entry)
    : BaseEntryJob(controller, path, entry), runContext_(controller.runContext) {}

TridentJob::TridentJob(SyncFilesController& controller, const FSEvent& event)
    : BaseEntryJob(controller, event), runContext_(controller.runContext) {}

// The copy shares the run context but none of the progress: its step is SKIP again and its first
// queue id -1, so the next id it is given becomes its first.
TridentJob::TridentJob(const TridentJob& other)
    : BaseEntryJob(other), runContext_(other.runContext_) {}

void TridentJob::SetCompletionQueueId(int32_t id) {
  // With ids 3 and then 7, the base ends up with 7 while 3 stays here, and HandToDiskPool later
  // puts 3 back.
  if (firstCompletionQueueId_ == -1) firstCompletionQueueId_ = id;
  BaseEntryJob::SetCompletionQueueId(id);
}

int32_t TridentJob::GetNextStep(SyncFilesController& controller) {
  step_ = PerformMain(controller);
  return step_;
}

int64_t TridentJob::GetDriveId(SyncFilesController& controller) {
  return controller.driveId;
}

bool TridentJob::Perform(SyncFilesController& controller) {
  const int32_t next = step_ == PERFORM_DISK ? PerformDisk(controller) : PerformWorker(controller);
  // Detached, the job belongs to the outside operation, which may already
  // have resumed and completed it: it is not touched again here.
  if (next == DETACHED) return false;
  return GoToStep(controller, next, false);
}

bool TridentJob::FinishAsync(SyncFilesController& controller) {
  if (step_ == COMPLETE) return true;
  const int32_t next = ContinueAfterAsyncIO(controller);
  if (next == DETACHED) return false;
  return GoToStep(controller, next, false);
}

bool TridentJob::Resume(int32_t step) {
  return GoToStep(GetController(), step, true);
}

bool TridentJob::GoToStep(SyncFilesController& controller, int32_t step, bool fromOutside) {
  if (step == DETACHED) return false;
  // Kept because step_ is overwritten next and PostToCompleter chooses by the step the job was in
  // before.
  const int32_t previous = step_;
  step_ = step;
  switch (step) {
    case PERFORM_DISK:
      return HandToDiskPool(controller, fromOutside);
    case PERFORM:
      return HandToWorkerPool(fromOutside);
    case SKIP:
      // Only a job whose asynchronous I/O is in flight stays on its disk
      // thread this way.
      if (!UsesAsyncIO() || fromOutside) ASSERT_FATAL();
      return true;
    case COMPLETE:
      return fromOutside ? PostToCompleter(previous) : true;
    default:
      ASSERT_FATAL();
  }
}

bool TridentJob::PoolGone(bool fromOutside) {
  if (fromOutside) ASSERT_FATAL();
  // step_ still names the step that could not be reached, not COMPLETE, so this mark is how the
  // end is told apart.
  poolUnavailable_ = true;
  return true;
}

bool TridentJob::HandToDiskPool(SyncFilesController& controller, bool fromOutside) {
  std::shared_ptr<DiskIO> diskIO = runContext_ ? runContext_->diskIO.lock() : nullptr;
  if (diskIO == nullptr) return PoolGone(fromOutside);
  // The disk pool completes into the queue the controller first gave.
  SetCompletionQueueId(firstCompletionQueueId_);
  // Everything that touches the job comes before AddJob: once that succeeds, a disk thread may run
  // or delete it.
  EndActivity();
  const int64_t drive = GetDriveId(controller);
  // AddJob takes the pointer by reference. If it refuses, self still owns the job and would delete
  // it on return, hence the release below.
  std::unique_ptr<Worker::Job> self(this);
  if (diskIO->AddJob(drive, self, GetDiskPriority() != 0)) return false;
  // The drive's pool has gone meanwhile: the caller keeps the job.
  static_cast<void>(self.release());
  return PoolGone(fromOutside);
}

bool TridentJob::HandToWorkerPool(bool fromOutside) {
  std::shared_ptr<WorkerPool> workers = runContext_ ? runContext_->workers.lock() : nullptr;
  // A pool that exists but no longer runs counts as gone. This is tested first because AddJob
  // below takes the job for good and reports no refusal.
  if (workers == nullptr || !workers->IsRunning()) return PoolGone(fromOutside);
  EndActivity();
  workers->AddJob(std::unique_ptr<Worker::Job>(this));
  return false;
}

bool TridentJob::PostToCompleter(int32_t previous) {
  std::shared_ptr<WorkCompleter> completer;
  // A detach leaves step_ as it was in GoToStep, so a job that detached in PerformWorker and is
  // resumed with COMPLETE arrives here with PERFORM and completes through the worker pool. SKIP
  // belongs to the disk pool, as asynchronous I/O runs there. Other steps find no completer and
  // are fatal.
  if (previous == PERFORM) {
    completer = runContext_ ? runContext_->workers.lock() : nullptr;
  } else if (previous == SKIP || previous == PERFORM_DISK) {
    completer = runContext_ ? runContext_->diskIO.lock() : nullptr;
  }
  if (completer == nullptr) ASSERT_FATAL();
  std::unique_ptr<Worker::Job> self(this);
  completer->Complete(self);
  // A closed queue refuses the job; it is then dropped here.
  self.reset();
  return true;
}
