#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/RunContext.h"
#include "fs/DiskIO.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/jobs/BaseEntryJob.h"
#include "support/RunningMessageThread.h"

// A files controller on real pools: a worker pool, a disk pool of its own
// drive and the running core thread, with a settings level of its own
// (disk_worker_pool_size 4 unless set) and the log tag "T". Every job must
// have ended before the object goes.
class ControllerOnPools {
 public:
  // Makes the disk pool on the pools' run context (a recording one, say).
  using DiskIOFactory = std::function<std::shared_ptr<DiskIO>(std::shared_ptr<RunContext>)>;

  explicit ControllerOnPools(uint64_t diskThreads = 2, int32_t workerThreads = 4,
                             const DiskIOFactory& makeDisk = nullptr);
  // The given controller on the pools, with its own settings, root and tag.
  explicit ControllerOnPools(std::shared_ptr<SyncFilesController> controller,
                             uint64_t diskThreads = 2, int32_t workerThreads = 4);
  ~ControllerOnPools();
  ControllerOnPools(const ControllerOnPools&) = delete;
  ControllerOnPools& operator=(const ControllerOnPools&) = delete;

  SyncFilesController& Controller() { return *controller_; }
  const std::shared_ptr<SyncFilesController>& Shared() { return controller_; }
  DiskIO& Disk() { return *diskIO_; }
  WorkerPool& Workers() { return *workers_; }
  // Runs fn on the core thread and waits for it; false when it did not run.
  bool OnCore(std::function<void()> fn);
  // Lets the core thread run what was posted so far, twice over, so that a
  // dispatch posted by the first round has run too.
  void Settle();
  // Waits (on the core thread's view) until the controller is idle.
  bool WaitIdle();

 private:
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<TransferSettings> settingsRoot_;
  std::shared_ptr<SyncFilesController> controller_;
  std::unique_ptr<RunningMessageThread> core_;
};

// What jobs did, in order, from any thread.
class JobRecorder {
 public:
  void Add(std::string event);
  std::vector<std::string> Events() const;
  size_t Count() const;
  // Waits until count events were recorded.
  bool WaitCount(size_t count) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Jobs that keep their lock: their Complete hands them to this holder, which
// owns them (alive, path still locked) until Release destroys one.
class JobHolder {
 public:
  void Take(BaseEntryJob* job);
  size_t Count() const;
  bool WaitCount(size_t count) const;
  // The log paths of the held jobs, in arrival order.
  std::vector<std::string> Paths() const;
  // Destroys the held job for path under the core lock; false when none.
  bool Release(const std::string& path);
  void ReleaseAll();

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<BaseEntryJob>> jobs_;
};

// A test entry job for a path ("" for the controller alone) and a queue
// class: it records "<name>" on the core thread when it starts (its first
// step), runs the given step, records "perform <name>" on the pool thread,
// and at completion either ends or, with a holder, stays alive there.
class TestEntryJob : public BaseEntryJob {
 public:
  TestEntryJob(SyncFilesController& controller, const std::string& path, FCPriority priority,
               int32_t step, JobRecorder* recorder, JobHolder* holder = nullptr,
               std::string name = std::string());
  ~TestEntryJob() override;

  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;
  FCPriority GetPriority() const override { return priority_; }
  const char* GetName() const override { return name_.c_str(); }

  // Runs when the job starts, before it answers its step.
  std::function<void()> onStart;

 private:
  FCPriority priority_;
  int32_t step_;
  JobRecorder* recorder_;
  JobHolder* holder_;
  std::string name_;
  bool started_ = false;
};
