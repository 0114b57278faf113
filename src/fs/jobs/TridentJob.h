#pragma once

#include <cstdint>
#include <memory>

#include "fs/jobs/BaseEntryJob.h"

class RunContext;

// An entry job that moves between the core thread, the worker pool and the
// disk pool of its drive, each step answering the next one; it may also
// detach itself while an outside operation works and be resumed by it
// (Resume, any thread). The job owns neither pool: it reaches them weakly
// through the run context it copied from its controller, and a pool gone
// when a step needs it completes the job with poolUnavailable set.
//
// Threads: PerformMain on the core thread; PerformWorker on a worker-pool
// thread; PerformDisk and ContinueAfterAsyncIO on a disk thread; Resume on
// the outside operation's thread. Exactly one holder at a time owns the job.
class TridentJob : public BaseEntryJob {
 public:
  explicit TridentJob(SyncFilesController& controller);
  TridentJob(SyncFilesController& controller, SyncFileEntry* entry);
  TridentJob(SyncFilesController& controller, std::string_view absolutePath);
  TridentJob(SyncFilesController& controller, std::string_view path, const FileEntryWeakPtr& entry);
  TridentJob(SyncFilesController& controller, const FSEvent& event);
  TridentJob(const TridentJob& other);

  // ---- The steps
  // The first step, on the core thread.
  virtual int32_t PerformMain(SyncFilesController& controller) = 0;
  virtual int32_t PerformDisk(SyncFilesController& controller) = 0;
  // After the job's asynchronous I/O, on the disk thread.
  virtual int32_t ContinueAfterAsyncIO(SyncFilesController& /*controller*/) { return SKIP; }
  virtual int32_t PerformWorker(SyncFilesController& controller) = 0;
  // The priority of the job's own hand-overs to the disk pool: 0 queues it
  // without waking the disk thread (it runs at the thread's next wake).
  virtual uint8_t GetDiskPriority() const = 0;
  // The drive whose disk pool runs PerformDisk.
  virtual int64_t GetDriveId(SyncFilesController& controller);

  // Applies a step: true when the caller must complete the job, false when
  // the job has passed to another owner.
  bool GoToStep(SyncFilesController& controller, int32_t step, bool fromOutside);
  // GoToStep from an outside operation that held the job detached.
  bool Resume(int32_t step);

  void SetCompletionQueueId(int32_t id) override;
  bool Perform(SyncFilesController& controller) override;
  bool FinishAsync(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& /*controller*/) override { return true; }
  using BaseEntryJob::Complete;
  int32_t GetNextStep(SyncFilesController& controller) override;

  int32_t GetStep() const { return step_; }
  bool IsPoolUnavailable() const { return poolUnavailable_; }
  int32_t GetFirstCompletionQueueId() const { return firstCompletionQueueId_; }

 private:
  bool HandToDiskPool(SyncFilesController& controller, bool fromOutside);
  bool HandToWorkerPool(bool fromOutside);
  bool PostToCompleter(int32_t previous);
  // A pool gone: fatal from outside, else completed with the mark set.
  bool PoolGone(bool fromOutside);

  int32_t step_ = SKIP;
  std::shared_ptr<RunContext> runContext_;
  bool poolUnavailable_ = false;
  int32_t firstCompletionQueueId_ = -1;
};
