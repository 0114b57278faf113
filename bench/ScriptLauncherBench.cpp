// The two figures of bench/scripts-vs-xargs, on a running core thread:
//
//   ScriptLauncherBench scripts <folder>
//     every file of the folder, read as a script's text, run through
//     "/bin/sh" by ScriptLauncher under max_running_scripts 8, each job's
//     OutputLine counted; prints {"seconds": <from the first launch to the
//     last Finished>, "lines": <lines>, "scripts": <finished>, "failed":
//     <non-zero codes>}.
//   ScriptLauncherBench queue [<events>]
//     1,000,000 (or <events>) OnLocalFileAdded through AsyncCoreListeners on
//     a "workers" pool of four threads to a listener that counts them, a
//     drain after every 10,000 as the queue's second would; prints
//     {"events": <delivered>, "seconds": <from the first event to the last
//     delivery>, "core_ns_per_event": <core-thread CPU time per event>}.
#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/ScriptLauncher.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "transfer/BaseTransfer.h"
#include "util/posix/PosixThread.h"
#include "util/posix/RunProcess.h"

namespace {

using Clock = std::chrono::steady_clock;

// The core thread for the life of the object.
class CoreThread {
 public:
  explicit CoreThread(std::shared_ptr<RunContext> context) {
    SyncMessageThread::Instance().Start(thread_, std::move(context));
  }
  ~CoreThread() { SyncMessageThread::Instance().Stop(thread_); }
  // Runs function on the core thread and waits for it.
  void Run(std::function<void()> function) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ran = done->get_future();
    if (!PostFunctionToMessageThread([&function, done] {
          function();
          done->set_value();
        })) {
      std::fprintf(stderr, "the core thread refused a function\n");
      std::exit(2);
    }
    ran.wait();
  }

 private:
  PosixThread thread_;
};

int64_t ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::vector<std::string> ReadScripts(const std::string& folder) {
  std::vector<std::string> names;
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return {};
  while (const dirent* entry = readdir(listing)) {
    if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
  }
  closedir(listing);
  std::sort(names.begin(), names.end());
  std::vector<std::string> scripts;
  for (const std::string& name : names) {
    std::ifstream file(folder + "/" + name, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    scripts.push_back(text.str());
  }
  return scripts;
}

int RunScripts(const std::string& folder) {
  const std::vector<std::string> scripts = ReadScripts(folder);
  if (scripts.empty()) {
    std::fprintf(stderr, "no scripts in %s\n", folder.c_str());
    return 2;
  }
  auto context = std::make_shared<RunContext>();
  auto diskIO = std::make_shared<DiskIO>(RunContext::Copy(context));
  context->diskIO = diskIO;
  CoreSettings().max_running_scripts.store(8);
  std::atomic<uint64_t> lines{0};
  std::atomic<size_t> failed{0};
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> allFinished = finished->get_future();
  size_t done = 0;
  Clock::time_point start;
  {
    CoreThread core(context);
    auto launcher = std::make_shared<ScriptLauncher>(context);
    core.Run([&] {
      start = Clock::now();
      for (const std::string& script : scripts) {
        auto job = std::make_unique<ExecuteScriptJob>(ScriptParams{script, "/bin/sh", ""}, "",
                                                      false, "Script", ExecuteScriptJob::Environment());
        job->OutputLine.connect([&](const std::string&, bool) { lines.fetch_add(1); });
        // Finished runs on the core thread, as the launch did.
        job->Finished.connect([&](int32_t code) {
          if (code != 0) failed.fetch_add(1);
          if (++done == scripts.size()) finished->set_value();
        });
        std::unique_ptr<ExecuteScriptJob> launched = std::move(job);
        if (!launcher->Launch(launched)) {
          std::fprintf(stderr, "a script was not launched\n");
          std::exit(2);
        }
      }
    });
    allFinished.wait();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    core.Run([&] { launcher.reset(); });
    std::printf("{\"seconds\": %.6f, \"lines\": %llu, \"scripts\": %zu, \"failed\": %zu}\n",
                seconds, static_cast<unsigned long long>(lines.load()), done, failed.load());
  }
  diskIO.reset();
  return 0;
}

// A sync folder that is only a name for the records.
class BenchFolder : public BaseTransfer {
 public:
  BenchFolder() : BaseTransfer(kSyncFolder) { transferId = 1; }
};

class CountingListener : public AsyncCoreListeners::AsyncListener {
 public:
  void OnSyncLocalFileAdded(const AsyncCoreListeners::TransferInfo*,
                            const SyncFileEntry&) override {
    heard.fetch_add(1, std::memory_order_relaxed);
  }
  std::atomic<uint64_t> heard{0};
};

int RunQueue(uint64_t events) {
  constexpr uint64_t kPerDrain = 10000;
  auto pool = std::make_shared<WorkerPool>("workers", 4);
  auto context = std::make_shared<RunContext>();
  context->workers = pool;
  ShareContext share;
  std::vector<SyncFileEntry> entries;
  for (uint64_t i = 0; i < kPerDrain; ++i) {
    entries.emplace_back(share, PathVector::FromString("folder/file" + std::to_string(i), '/'),
                         SyncFileEntry::kTypeFile);
  }
  CountingListener listener;
  uint64_t heard = 0;
  double seconds = 0;
  int64_t coreNanoseconds = 0;
  {
    CoreThread core(context);
    // Both register tasks that the core thread walks on every pass: they are
    // built and freed on it, never beside it.
    std::unique_ptr<BenchFolder> folder;
    std::unique_ptr<AsyncCoreListeners> queue;
    core.Run([&] {
      folder = std::make_unique<BenchFolder>();
      queue = std::make_unique<AsyncCoreListeners>(pool);
    });
    queue->AddListener(&listener, "counter");
    // The core thread's whole CPU time over the run: the firing, the drains
    // and the completions that free the records.
    int64_t coreStart = 0;
    core.Run([&] { coreStart = ThreadCpuNanoseconds(); });
    const Clock::time_point start = Clock::now();
    for (uint64_t fired = 0; fired < events; fired += kPerDrain) {
      core.Run([&] {
        const uint64_t count = std::min(kPerDrain, events - fired);
        for (uint64_t i = 0; i < count; ++i) queue->OnLocalFileAdded(entries[i], folder.get());
        queue->OnDrainEventsQueueTask();
      });
    }
    // A drain finding a batch in flight leaves the queue for a later one.
    while (listener.heard.load() < events) {
      core.Run([&] { queue->OnDrainEventsQueueTask(); });
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    heard = listener.heard.load();
    while (queue->GetJobsInFlight() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    core.Run([&] { coreNanoseconds = ThreadCpuNanoseconds() - coreStart; });
    queue->Stop();
    core.Run([&] {
      queue.reset();
      folder.reset();
    });
  }
  pool.reset();
  std::printf("{\"events\": %llu, \"seconds\": %.6f, \"core_ns_per_event\": %.1f}\n",
              static_cast<unsigned long long>(heard), seconds,
              static_cast<double>(coreNanoseconds) / static_cast<double>(events));
  return heard == events ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // As the agent's main does, while this process is small.
  StartRunServer(argc, argv);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "scripts" && argc == 3) return RunScripts(argv[2]);
  if (mode == "queue" && argc <= 3) {
    return RunQueue(argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000);
  }
  std::fprintf(stderr, "usage: ScriptLauncherBench scripts <folder> | queue [<events>]\n");
  return 2;
}
