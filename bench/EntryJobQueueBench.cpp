// Entry jobs with an empty perform step, each for a path of its own, queued
// on a files controller on the core thread, run on the worker pool and
// completed and destroyed on the core thread: the queue's own cost per job
// (locks, dispatch passes, hand-overs), by the wall clock. The indexing of a
// folder needs some 5,000 jobs a second; the queue should carry far more.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/jobs/BaseEntryJob.h"
#include "util/posix/PosixThread.h"

namespace {

// Counts down as jobs are destroyed; the bench waits for zero.
struct Countdown {
  std::mutex mutex;
  std::condition_variable condition;
  int64_t left = 0;
  void Done() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--left == 0) condition.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return left == 0; });
  }
};

class EmptyJob : public BaseEntryJob {
 public:
  EmptyJob(SyncFilesController& controller, const std::string& path, Countdown& countdown)
      : BaseEntryJob(controller, std::string_view(path)), countdown_(countdown) {}
  ~EmptyJob() override { countdown_.Done(); }
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM; }
  bool Perform(SyncFilesController& /*controller*/) override { return true; }
  using BaseEntryJob::Complete;

 private:
  Countdown& countdown_;
};

void BM_EntryJobsThroughTheWorkerPool(benchmark::State& state) {
  const int64_t jobs = state.range(0);
  auto runContext = std::make_shared<RunContext>();
  auto workers = std::make_shared<WorkerPool>("workers", 4);
  auto diskIO = std::make_shared<DiskIO>(runContext);
  runContext->workers = workers;
  runContext->diskIO = diskIO;
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  auto controller = std::make_shared<SyncFilesController>();
  controller->settings = std::make_shared<TransferSettings>(root);
  controller->runContext = runContext;
  controller->SetRootPath("/bench");
  PosixThread coreThread;
  SyncMessageThread::Instance().Start(coreThread, runContext);

  std::vector<std::string> paths;
  for (int64_t i = 0; i < jobs; ++i)
    paths.push_back("/bench/d" + std::to_string(i % 97) + "/f" + std::to_string(i));
  Countdown countdown;
  for (auto _ : state) {
    countdown.left = jobs;
    PostFunctionToMessageThread([&] {
      for (const std::string& path : paths) {
        controller->QueueJob(15, std::make_unique<EmptyJob>(*controller, path, countdown), {});
      }
    });
    countdown.Wait();
  }
  state.SetItemsProcessed(state.iterations() * jobs);

  SyncMessageThread::Instance().Stop(coreThread);
  workers->Stop();
  diskIO->Stop();
}

BENCHMARK(BM_EntryJobsThroughTheWorkerPool)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
