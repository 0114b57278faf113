/*
 * Spreads jobs over a fixed list of worker threads. AddJob and RunAsync both end in Dispatch,
 * which stamps the job with its completion queue, samples the load of the workers and moves the
 * job to the position ChooseWorker returns. Stop ends the threads, and the destructor relies on
 * that before it frees anything they use.
 */
#include "fs/WorkerPool.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

WorkerPool::WorkerPool(std::string name, int32_t threadCount, bool workerBlockPools)
    : name_(std::move(name)), workerBlockPools_(workerBlockPools) {
  const int32_t count = ThreadCountFor(threadCount, sysconf(_SC_NPROCESSORS_ONLN));
  workers_.reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    workers_.push_back(std::make_shared<Worker>(this, name_.c_str(), workerBlockPools));
    workers_.back()->Start();
  }
}

WorkerPool::~WorkerPool() {
  // The order matters: until the threads are joined, a finishing job is still handed to this pool
  // as its completer, so the queues go last.
  Stop();
  workers_.clear();
  DestroyQueues();
}

int32_t WorkerPool::ThreadCountFor(int32_t requested, int64_t onlineProcessors) {
  const int64_t count = requested != 0 ? requested : onlineProcessors;
  // A failed sysconf gives -1, which the clamp turns into one thread; a negative request ends the
  // same way.
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
}

size_t WorkerPool::ChooseWorker(int64_t hint, const std::vector<int64_t>& queuedCounts) {
  // The list must not be empty, or this wraps around; ThreadCountFor guarantees at least one
  // worker.
  const size_t last = queuedCounts.size() - 1;
  if (hint != -1) return std::min(static_cast<size_t>(static_cast<uint64_t>(hint)), last);
  size_t chosen = 0;
  for (size_t i = 0; i < queuedCounts.size(); ++i) {
    if (queuedCounts[i] == 0) return i;
    // Strictly less keeps the earlier worker on a tie: counts 3, 1, 1 give position 1.
    if (queuedCounts[i] < queuedCounts[chosen]) chosen = i;
  }
  return chosen;
}

void WorkerPool::Dispatch(std::unique_ptr<Worker::Job>& job, uint32_t completionQueueId) {
  if (!running_.load()) return;
  job->SetCompletionQueueId(static_cast<int32_t>(completionQueueId));
  std::vector<int64_t> counts;
  counts.reserve(workers_.size());
  // The counts are read without a lock, so simultaneous callers may pick the same worker.
  for (const std::shared_ptr<Worker>& worker : workers_) counts.push_back(worker->GetQueuedCount());
  workers_[ChooseWorker(job->GetWorkerHint(), counts)]->AddJob(job, true);
}

void WorkerPool::AddJob(std::unique_ptr<Worker::Job> job) {
  // -1 stays -1 through the conversion: queueing it is the fatal error.
  Dispatch(job, static_cast<uint32_t>(GetDefaultCompletionQueue()));
}

void WorkerPool::RunAsync(std::function<void()> work, std::function<void()> completion) {
  // Local to this function: its name in logs and the job monitor says where
  // it came from.
  class AnonJob : public Worker::Job {
   public:
    AnonJob(std::function<void()> work, std::function<void()> completion)
        : work_(std::move(work)), completion_(std::move(completion)) {}
    bool Execute() override {
      work_();
      return true;
    }
    bool Complete() override {
      completion_();
      return true;
    }

   private:
    std::function<void()> work_;
    std::function<void()> completion_;
  };
  AddJob(std::make_unique<AnonJob>(std::move(work), std::move(completion)));
}

void WorkerPool::Stop() {
  // Cleared before the first join, so jobs still running during the joins find the pool refusing
  // new work.
  running_.store(false);
  for (const std::shared_ptr<Worker>& worker : workers_) worker->Stop();
}

void WorkerPool::CheckStuckJobs() {
  for (const std::shared_ptr<Worker>& worker : workers_) worker->CheckStuck();
}
