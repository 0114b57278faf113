#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "fs/WorkCompleter.h"
#include "fs/Worker.h"

class RunContext;

// The per-drive disk I/O pools. So far their completion queues, through
// which the core thread completes finished disk jobs, the service pool (one
// disk thread, made on the first Post, running jobs in the order posted), and
// the calls through which jobs reach a drive's pool; no drive pool runs disk
// threads yet, so no drive can be made and no job is taken. Owned by the core
// manager through a shared pointer; the run context refers to it weakly.
//
// Threads: the drive calls run on the core thread; Post and Stop on any.
class DiskIO : public WorkCompleter {
 public:
  DiskIO() = default;
  // With the core's run context, of which the pools keep their own copy.
  explicit DiskIO(std::shared_ptr<RunContext> runContext) : runContext_(std::move(runContext)) {}
  // Stops the service thread before the completion queues go.
  ~DiskIO() override;

  // Queues the job on the service pool; it completes on the core thread
  // (the core message thread's completion queue of this DiskIO).
  void Post(std::unique_ptr<Worker::Job> job);
  // Stops the service thread once it has run every job posted so far.
  void Stop();

  // A new drive pool of size disk threads of the given kind, under a random
  // id not in use; -1 when none can be made.
  virtual int64_t CreateDriveId(int32_t size, int32_t type);
  // Queues the job on the drive at the priority and takes it over; false,
  // the job left with the caller, when the drive does not take it.
  virtual bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, int32_t priority);
  // Stops the drive's threads and forgets the drive.
  virtual void RemoveDrive(int64_t driveId);

 private:
  std::shared_ptr<RunContext> runContext_;
  std::mutex serviceMutex_;
  std::unique_ptr<Worker> service_;
  int32_t postQueueId_ = -1;
};
