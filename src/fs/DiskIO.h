#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fs/AsyncIO.h"
#include "fs/WorkCompleter.h"
#include "fs/Worker.h"

class DiskIOWorker;
class RunContext;

// The per-drive disk I/O pools: one pool of disk threads (DiskIOWorker) per
// drive id, so that slow work on one device never queues behind work for
// another and the threads touching one device are bounded by its pool. Jobs
// are placed on a thread of their drive's pool; finished jobs come back
// through this object's completion queues (queue 0 is the core thread's).
// It is also the AsyncIO target of asynchronous file handles: a request's end
// marks the job that issued it ready and wakes its disk thread.
//
// Drive ids: -2 the service pool (one thread, made at construction, drained
// at Stop; Post uses it), -1 as input "the drive of this path" and as a key
// the pool of paths whose drive is undetermined, 0 to 2^51 - 1 from drive
// information, 2^51 and above private pools (CreateDriveId).
//
// One per process, owned by the core manager through a shared pointer; the
// run context refers to it weakly.
//
// Threads: every operation from any thread. The pools lock (recursive)
// guards the pool map and every pool for the whole of each public operation
// but the two AsyncIO ones; the thread-map lock is taken inside it or alone;
// the request lock is never held with the pools lock. Threads are stopped
// and joined outside the pools lock, so a job of a pool being removed may
// still call in here.
class DiskIO : public WorkCompleter, public AsyncIO {
 public:
  static constexpr int64_t kServiceDriveId = -2;
  static constexpr int64_t kPathDriveId = -1;
  // The first id of private pools; drive information never reaches it.
  static constexpr int64_t kPrivateDriveIdBase = int64_t{1} << 51;
  // Thread names number a pool's threads with two hexadecimal digits.
  static constexpr uint64_t kMaxPoolThreads = 256;

  // What drive information tells of a path: the drive id (-1 when
  // undetermined) and the drive type (0 undetermined, 1 rotational disk,
  // 2 non-rotational disk, 4 cloud store).
  struct DriveIdentity {
    int64_t driveId = -1;
    int32_t type = 0;
  };
  // Drive information for a bridge kind and a path.
  using DriveLookup = std::function<DriveIdentity(int32_t bridgeKind, const std::string& path)>;

  // One drive's threads, in creation order: a thread's index is its place.
  struct Pool {
    std::vector<std::shared_ptr<DiskIOWorker>> threads;
    // Advanced by every job placed without a worker hint.
    uint64_t rotation = 0;
  };

  // Without a run context new threads take the default of
  // "async_io_max_requests".
  DiskIO();
  explicit DiskIO(std::shared_ptr<RunContext> runContext);
  // Stops and joins every pool's threads (queued jobs destroyed unrun), then
  // the completion queues go with the jobs still in them.
  ~DiskIO() override;

  // Places the job on a thread of the drive's pool, by its worker hint: -1
  // takes the threads in rotation (the first job of a new pool of several
  // threads goes to thread 1), a hint h thread min(h, size - 1). notify
  // wakes the thread at once; without it the job waits for the thread's
  // next wake, 5 seconds at most. A drive without a pool refuses the job:
  // false, the job left with the caller. The job must carry a completion
  // queue id.
  virtual bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify);
  // Places the job on the service pool, completing on the core thread.
  void Post(std::unique_ptr<Worker::Job> job);
  // Runs work on a thread of the drive's pool and then done on the core
  // thread. A job that never runs (no pool, dropped at a stop) runs neither.
  void RunAsync(int64_t driveId, std::function<void()> work, std::function<void()> done);
  // Runs fn(false) on a thread of the drive's pool; a job dropped unrun runs
  // fn(true) when it is destroyed, so the future always gets its value.
  template <class T>
  std::future<T> RunAsync(int64_t driveId, std::function<T(bool)> fn);

  // The drive of path (made with the bridge kind's drive information), its
  // pool opened or grown to threadCount threads.
  int64_t GetDriveId(int32_t bridgeKind, const std::string& path, uint64_t threadCount,
                     bool largeBlock);
  // A private pool of threadCount threads under a made-up id (2^51 and up)
  // no pool has; its type is 0.
  virtual int64_t CreateDriveId(uint64_t threadCount, bool largeBlock);
  // Opens the pool of driveId (-1: the drive of path, written back), or
  // grows it to threadCount threads; a pool never shrinks. A count of 0
  // makes one thread; more than kMaxPoolThreads is cut to it (logged). The
  // pool's thread count.
  uint64_t OpenPool(int32_t bridgeKind, int64_t& driveId, const std::string& path,
                    uint64_t threadCount, bool largeBlock);
  // Removes the drive's pool: its threads are stopped and joined, their
  // queued jobs destroyed unrun. Nothing for a drive without a pool.
  virtual void RemoveDrive(int64_t driveId);

  // Queries of one drive; a drive without a pool answers as an empty one.
  uint64_t FindDrive(int64_t driveId);
  // The type of the pool's thread 0.
  int32_t GetDriveType(int64_t driveId);
  // Jobs waiting in the threads' queues when they last took jobs.
  int64_t GetQueuedJobs(int64_t driveId);
  // The sum of the threads' activity samples of the last second (the kinds
  // of work each ran, Worker::Job::GetWorkKind; 0 for an idle thread).
  uint32_t GetActivity(int64_t driveId);
  // Bytes per second read and written by the pool's threads.
  std::pair<uint64_t, uint64_t> GetIORates(int64_t driveId);
  // The sum of the threads' busy fractions, 0 to the thread count.
  double GetDriveLoad(int64_t driveId);
  // The largest load of the pools below 2^51 (the service pool counted,
  // private ones not); 0 unless it exceeds 0.01.
  double GetMaxLoad();
  // The load of every pool below 2^51.
  std::map<int64_t, double> GetDriveLoads();
  // Wakes every thread of the pool; true when it has one.
  bool WakeDrive(int64_t driveId);

  // Once a second on the core thread: each thread's statistics refreshed
  // (stuck check, rates, kinds), and a pool whose load is above 0.5 logged.
  void SecondsTick();
  // At shutdown: stops the service threads, which first run every job
  // queued on them. The other pools go with the object.
  void Stop();

  // On a disk thread about to submit an asynchronous request: remembers the
  // thread and the job it runs under key (a key present keeps its record).
  void RegisterRequest(const void* key);
  // When the request of key has ended: marks its job ready, wakes its
  // thread and forgets the key. An unknown key changes nothing.
  void CompleteRequest(const void* key);
  void OnSubmit(const void* request, uint64_t bytes) override;
  void OnComplete(const void* request) override;

  // The disk thread of this object that calls, else null.
  std::shared_ptr<DiskIOWorker> GetCurrentWorker();
  // Replaces the drive information used for paths; for tests and the
  // drive information of the storage layer.
  void SetDriveLookup(DriveLookup lookup);
  // The threads of the drive's pool now (copies of the references).
  std::vector<std::shared_ptr<DiskIOWorker>> GetThreads(int64_t driveId);

  // Downloaded bytes waiting for the disk across every download: writes
  // queued on the pools and not completed yet (with the copy of each in the
  // piece cache), and written pieces whose hash reads the cached buffer
  // until that hash ends. At
  // kMaxQueuedWriteBytes downloads ask their peers for nothing more until
  // writes or hashes complete, so that what waits for the disk waits on the
  // senders' side, not in this process's memory.
  static constexpr uint64_t kMaxQueuedWriteBytes = uint64_t{64} << 20;
  bool IsWriteQueueFull() const { return queuedWriteBytes_.load() >= kMaxQueuedWriteBytes; }
  uint64_t GetQueuedWriteBytes() const { return queuedWriteBytes_.load(); }
  // One write's (or hash's) bytes in that count, from its making to its
  // Release or its destruction (a job destroyed unrun). Any thread.
  class QueuedWrite {
   public:
    QueuedWrite(std::shared_ptr<DiskIO> disk, uint64_t bytes);
    ~QueuedWrite() { Release(); }
    QueuedWrite(const QueuedWrite&) = delete;
    QueuedWrite& operator=(const QueuedWrite&) = delete;
    // True when this release took the count from the bound to below it:
    // downloads waiting for room may ask again.
    bool Release();

   private:
    std::shared_ptr<DiskIO> disk_;
    uint64_t bytes_;
  };

 private:
  class FunctionJob;
  template <class T>
  class TaskJob;

  struct Request {
    std::shared_ptr<DiskIOWorker> worker;
    Worker::Job* job = nullptr;
  };

  // Under the pools lock.
  Pool* FindPool(int64_t driveId);
  std::shared_ptr<DiskIOWorker> SelectThread(Pool& pool, const Worker::Job& job);
  // Makes and starts a thread and records its id.
  std::shared_ptr<DiskIOWorker> MakeThread(int64_t driveId, const std::string& path, uint64_t index,
                                           int32_t type, bool largeBlock);
  uint64_t ParkedCapacity() const;
  // Stops and joins the threads, then forgets their ids; without the pools
  // lock.
  void StopThreads(const std::vector<std::shared_ptr<DiskIOWorker>>& threads);
  template <class Fn>
  void ForEachThread(int64_t driveId, Fn&& fn);

  std::map<int64_t, Pool> pools_;
  std::mutex threadMapMutex_;
  std::map<pthread_t, std::weak_ptr<DiskIOWorker>> threadMap_;
  std::shared_ptr<RunContext> runContext_;
  std::recursive_mutex poolsMutex_;
  int32_t postQueueId_ = -1;
  DriveLookup driveLookup_;
  std::recursive_mutex requestMutex_;
  std::map<const void*, Request> requests_;
  std::atomic<uint64_t> queuedWriteBytes_{0};
};

// The job of RunAsync<T>: the function and the promise of its value.
template <class T>
class DiskIO::TaskJob : public Worker::Job {
 public:
  explicit TaskJob(std::function<T(bool)> fn) : task_(std::move(fn)) {}
  ~TaskJob() override {
    // Dropped unrun: the function learns it, and the future gets a value.
    if (!ran_) task_(true);
  }
  std::future<T> GetFuture() { return task_.get_future(); }
  bool Execute() override {
    ran_ = true;
    task_(false);
    return true;
  }
  bool Complete() override { return true; }

 private:
  std::packaged_task<T(bool)> task_;
  bool ran_ = false;
};

template <class T>
std::future<T> DiskIO::RunAsync(int64_t driveId, std::function<T(bool)> fn) {
  auto job = std::make_unique<TaskJob<T>>(std::move(fn));
  std::future<T> future = job->GetFuture();
  job->SetCompletionQueueId(0);
  std::unique_ptr<Worker::Job> queued(std::move(job));
  AddJob(driveId, queued, true);
  return future;
}
