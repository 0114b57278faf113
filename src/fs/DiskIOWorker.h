#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/DiskThreadStats.h"
#include "fs/Worker.h"

// One thread of a drive's disk pool ("dw %04x:%s:%02x"). It keeps the queue,
// the locking, the stop and the large-block pool of Worker but runs its own
// body: batches of up to 100 jobs sorted by the jobs' ShouldRunBefore, so
// that neighbouring disk work runs together; jobs with asynchronous I/O
// parked after their work until their async-ready flag is set (at most the
// parked capacity at once), then finished through OnAsyncDone; waits of at
// most 5 seconds; while jobs are parked, waits until a request ends (its
// ender wakes the thread) or other work comes. Finished jobs go to the
// disk service's completion queues.
//
// Threads: jobs are queued from any thread (Worker::AddJob); the batch, the
// parked jobs and the current job belong to the disk thread; Tick, the load,
// the rates, the published kinds and the queued count are read on the core
// thread. The async-ready flag of a parked job is set, and Wake called, on
// whatever thread learns that its request ended.
class alignas(64) DiskIOWorker : public Worker {
 public:
  static constexpr size_t kDiskBatchSize = 100;
  // The drive id of the service pool, named "serv" in its threads' names.
  static constexpr int64_t kServiceDriveId = -2;

  // service (not owned) completes the finished jobs. parkedCapacity is
  // async_io_max_requests; 0 counts as 1, so that asynchronous jobs still
  // run one at a time. The thread is not started here.
  DiskIOWorker(Completer* service, std::string path, int64_t driveId, uint64_t index,
               int32_t driveType, uint64_t parkedCapacity, bool dedicatedPool);
  // Stops the thread (Worker::Stop) before the batch and parked jobs go.
  ~DiskIOWorker() override;

  pthread_t Start() override;

  // Once a second, by the disk service on the core thread: the stuck check,
  // the rates, and the kinds of the last second (the kind of the job running
  // now OR the kinds of the jobs that ended since the last tick).
  void Tick();

  // The busy fraction of the last second.
  double GetLoad() const { return stats_.load.GetLoad(); }
  uint64_t GetWriteRate() const { return stats_.rate.GetRateA(); }
  uint64_t GetReadRate() const { return stats_.rate.GetRateB(); }
  uint32_t GetPublishedKinds() const { return stats_.kinds.published.load(); }
  // Jobs left in the queues after the thread last took jobs.
  uint64_t GetQueuedAfterPull() const { return queuedAfterPull_.load(std::memory_order_relaxed); }

  int64_t GetDriveId() const { return driveId_; }
  uint64_t GetIndex() const { return index_; }
  int32_t GetDriveType() const { return driveType_; }
  const std::string& GetPath() const { return path_; }
  uint64_t GetParkedCapacity() const { return parkedCapacity_; }
  // Set by Start, on the owner's thread.
  pthread_t GetThreadHandle() const { return threadHandle_; }
  // The job whose work runs or last ran; for the disk service, on this
  // thread, while that job registers an asynchronous request.
  Job* GetCurrentJob() const { return currentJob_; }
  // The thread's name, "dw <identity>:<drive>:<index>".
  std::string ThreadName() const;

 protected:
  void Run() override;

 private:
  // Under mutex_: waits for work when nothing is pending and the batch holds
  // nothing that can run (while jobs are parked, until one of their requests
  // ends), then moves eligible entries into the batch. consumed is the
  // weight of the entries the previous pass used up.
  void PullJobs(int64_t consumed);
  // On the disk thread: some parked job's request has ended.
  bool AnyParkedReady() const;
  // On the disk thread: the batch holds a job the thread may run now.
  bool BatchCanRun() const;
  void ProcessBatch();
  // Finishes or lets go the parked jobs whose request ended. worked false:
  // the thread is stopping without drain, and they are destroyed.
  void ReapParked(bool worked);
  bool ParkedFull() const { return parked_.size() >= parkedCapacity_; }

  const int64_t driveId_;
  const uint64_t index_;
  const int32_t driveType_;
  const std::string path_;
  const uint64_t parkedCapacity_;
  pthread_t threadHandle_ = 0;
  std::atomic<uint64_t> queuedAfterPull_{0};
  Job* currentJob_ = nullptr;

  // The disk thread's own.
  std::vector<Entry> batch_;
  std::vector<std::unique_ptr<Job>> parked_;
  int64_t consumed_ = 0;
  // A stop without drain has asked the parked jobs to cancel; until then a
  // stopping thread does not wait for their requests.
  bool cancelAsked_ = false;

  DiskThreadStats stats_;
};
