#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "fs/WorkCompleter.h"
#include "fs/Worker.h"

// A fixed set of worker threads ("mw %04x") among which jobs are spread, and
// the completer of their jobs. The core manager owns the pool "workers", one
// thread per online processor, through a shared pointer; the run context
// refers to it weakly. Its default completion queue is the core thread's,
// registered at the core thread's start: no job may be given to the pool
// before (a job without a completion queue is a fatal error).
//
// Threads: Dispatch, AddJob and RunAsync from any thread (the worker list
// never changes after construction); Stop and the destructor on the owner's
// thread; CheckStuckJobs on the core thread under the core lock.
class WorkerPool : public WorkCompleter {
 public:
  // threadCount 0: one thread per online processor. Each worker is started
  // right after it is made.
  explicit WorkerPool(std::string name = "workers", int32_t threadCount = 0,
                      bool workerBlockPools = false);
  // Stops and joins the workers, then destroys the completion queues.
  ~WorkerPool() override;

  // The number of threads for a requested count: the count itself, or for 0
  // the number of online processors; at least one.
  static int32_t ThreadCountFor(int32_t requested, int64_t onlineProcessors);

  // Queues the job, with the given completion queue, on the worker its hint
  // names (a position; beyond the last or negative but -1: the last) or, for
  // -1, on the first idle worker, else the least loaded. A stopped pool
  // leaves the job with the caller.
  void Dispatch(std::unique_ptr<Worker::Job>& job, uint32_t completionQueueId);
  // Dispatch with the default completion queue; a job the pool does not
  // take is destroyed unrun.
  void AddJob(std::unique_ptr<Worker::Job> job);
  // work on a pool thread, then completion on the thread that drains the
  // default queue; a stopped pool destroys both uncalled.
  void RunAsync(std::function<void()> work, std::function<void()> completion);
  // work on a pool thread; its result (or exception) reaches the future.
  template <class Function>
  auto RunAsync(Function work) -> std::future<std::invoke_result_t<Function>>;

  // Refuses jobs from now on and stops each worker, without running what is
  // still queued.
  void Stop();
  // The per-second stuck check of every worker's running job.
  void CheckStuckJobs();

  const std::string& GetName() const { return name_; }
  int32_t GetThreadCount() const { return static_cast<int32_t>(workers_.size()); }
  bool HasWorkerBlockPools() const { return workerBlockPools_; }
  bool IsRunning() const { return running_.load(); }
  // The worker at a position; for tests and statistics.
  Worker& GetWorker(size_t index) const { return *workers_.at(index); }

  // The position Dispatch picks for a hint among the given queued counts.
  static size_t ChooseWorker(int64_t hint, const std::vector<int64_t>& queuedCounts);

 private:
  std::atomic<bool> running_{true};
  const std::string name_;
  const bool workerBlockPools_;
  std::vector<std::shared_ptr<Worker>> workers_;
};

namespace WorkerPoolDetail {

// The job of the one-function RunAsync: a packaged task run on the pool.
class PackagedJob : public Worker::Job {
 public:
  explicit PackagedJob(std::function<void()> run) : run_(std::move(run)) {}
  bool Execute() override {
    run_();
    return true;
  }
  bool Complete() override { return true; }

 private:
  std::function<void()> run_;
};

}  // namespace WorkerPoolDetail

template <class Function>
auto WorkerPool::RunAsync(Function work) -> std::future<std::invoke_result_t<Function>> {
  using Result = std::invoke_result_t<Function>;
  auto task = std::make_shared<std::packaged_task<Result()>>(std::move(work));
  std::future<Result> future = task->get_future();
  AddJob(std::make_unique<WorkerPoolDetail::PackagedJob>([task] { (*task)(); }));
  return future;
}
