// The full-file indexer over page-cached files, against `sha1sum` of the
// same bytes.
//
// Targets:
// - one 1 GiB file, every thread of the agent (core thread, workers, disk
//   threads) confined to one core, at no less than 90% of the rate of
//   `sha1sum` of that file pinned to the same core (`taskset`);
// - 16 files of 128 MiB indexed at once with the agent confined to N cores
//   (N = 2, 4, ... up to the machine's cores) at no less than 0.8 x N times
//   the one-core rate, or the rate of `sha1sum` run over the 16 files in
//   parallel with `xargs -P N` on those cores, whichever is lower.
//
// The indexer is measured by the wall clock (its work spreads over threads),
// `sha1sum` by the wall clock too. Run by hand on an idle machine: other
// load lowers the figures.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchFile.h"
#include "BenchRatio.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/FullFileIndexer.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "fs/util/AsyncFileHandle.h"
#include "fs/util/Handle.h"
#include "util/posix/PosixThread.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kBigFileSize = uint64_t{1} << 30;
constexpr uint64_t kSmallFileSize = 128 * kMiB;
constexpr int kSmallFileCount = 16;
constexpr const char* kKeyText = "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";

const BenchFile::TempFile& BigFile() {
  static const BenchFile::TempFile file(BenchFile::MakeData(kBigFileSize), "indexer-big");
  return file;
}

const std::vector<std::unique_ptr<BenchFile::TempFile>>& SmallFiles() {
  static const auto files = [] {
    std::vector<std::unique_ptr<BenchFile::TempFile>> made;
    const std::vector<unsigned char> data = BenchFile::MakeData(kSmallFileSize);
    for (int i = 0; i < kSmallFileCount; ++i) {
      made.push_back(std::make_unique<BenchFile::TempFile>(data, "indexer-small"));
    }
    return made;
  }();
  return files;
}

// Confines the calling thread, and every thread it starts from now on, to
// the first count cores it may use.
void ConfineToCores(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu = 0; cpu < count; ++cpu) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// The services an indexer runs on, made by the confined thread so that their
// threads inherit its cores: workers, one drive of disk threads and the core
// thread with its completion queues.
class Services {
 public:
  explicit Services(int cores)
      : runContext_(std::make_shared<RunContext>()),
        workers_(std::make_shared<WorkerPool>("workers", cores)),
        diskIO_(std::make_shared<DiskIO>(runContext_)),
        share_(std::make_shared<ShareContext>()),
        key_(FolderKey::Create(kKeyText, 1)) {
    runContext_->workers = workers_;
    runContext_->diskIO = diskIO_;
    SyncManager::Instance()->CreateDiskLoadController(runContext_);
    SyncMessageThread::Instance().Start(coreThread_, runContext_);
    driveId_ = diskIO_->CreateDriveId(2, false);
    share_->bridge = FSBridge::CreateDefault(0).Get();
  }
  ~Services() {
    SyncMessageThread::Instance().Stop(coreThread_);
    workers_->Stop();
  }

  // Indexes the files all at once; true when every run succeeded.
  bool IndexAll(const std::vector<std::string>& paths, uint64_t size, bool async) {
    std::vector<std::unique_ptr<FullFileIndexer>> indexers;
    std::atomic<int> done{0};
    std::atomic<bool> failed{false};
    for (const std::string& path : paths) {
      indexers.push_back(std::make_unique<FullFileIndexer>());
      std::shared_ptr<SyncHandle> handle =
          async ? std::make_shared<AsyncFileHandle>(path, diskIO_.get())
                : SyncHandle::CreateLocal(path, SyncHandle::kTypeFile);
      indexers.back()->Start(nullptr, runContext_, share_, diskIO_, driveId_, handle, size, key_,
                             [&](FullFileIndexer& indexer) {
                               if (!indexer.GetStatus().IsOk()) failed.store(true);
                               done.fetch_add(1);
                             },
                             {}, {});
    }
    while (done.load() < static_cast<int>(paths.size())) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return !failed.load();
  }

 private:
  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<WorkerPool> workers_;
  std::shared_ptr<DiskIO> diskIO_;
  std::shared_ptr<ShareContext> share_;
  std::shared_ptr<FolderKey> key_;
  PosixThread coreThread_;
  int64_t driveId_ = -1;
};

std::vector<std::string> SmallPaths() {
  std::vector<std::string> paths;
  for (const auto& file : SmallFiles()) paths.push_back(file->Path());
  return paths;
}

// The wall seconds of one run of the tool; -1 when it failed.
double ToolSeconds(const std::vector<std::string>& command) {
  bool ran = true;
  const double seconds = BenchRatio::Best(
      1, [&] { ran = BenchFile::ProgramCpuSeconds(command) >= 0; }, BenchRatio::WallSeconds);
  return ran ? seconds : -1;
}

// Rounds of megabytes / seconds in turns: the tool's run, then ours; a tool
// that failed ends them with a reference of 0.
template <typename Ours>
BenchRatio::Rounds RatesInTurns(double megabytes, Ours&& ours,
                                const std::vector<std::string>& command) {
  return BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] { return megabytes / BenchRatio::Best(1, ours, BenchRatio::WallSeconds); },
      [&] {
        const double seconds = ToolSeconds(command);
        return seconds > 0 ? megabytes / seconds : 0;
      });
}

void BM_IndexBigFile(benchmark::State& state) {
  const int cores = static_cast<int>(state.range(0));
  // Written before the clock runs.
  const std::string path = BigFile().Path();
  ConfineToCores(cores);
  {
    Services services(cores);
    for (auto _ : state) {
      if (!services.IndexAll({path}, kBigFileSize, state.range(1) != 0)) {
        state.SkipWithError("indexing failed");
        break;
      }
    }
  }
  ConfineToCores(CPU_SETSIZE);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBigFileSize));
}
BENCHMARK(BM_IndexBigFile)
    ->ArgsProduct({{1, 4}, {0, 1}})
    ->ArgNames({"cores", "async"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void RunChecks(BenchRatio::Checks& checks) {
  if (BigFile().Path().empty() || SmallFiles().back()->Path().empty()) {
    checks.Fail("indexer", "cannot write the bench files");
    return;
  }
  const double bigMegabytes = static_cast<double>(kBigFileSize) / 1e6;
  const double smallMegabytes = static_cast<double>(kSmallFileSize * kSmallFileCount) / 1e6;

  ConfineToCores(1);
  std::vector<double> oneCoreRates;
  {
    Services services(1);
    bool indexed = true;
    const BenchRatio::Rounds rounds = RatesInTurns(
        bigMegabytes, [&] { indexed &= services.IndexAll({BigFile().Path()}, kBigFileSize, true); },
        {"taskset", "-c", "0", "sha1sum", BigFile().Path()});
    if (!indexed || rounds.back().reference <= 0) {
      checks.Fail("indexer, one core", "indexing or sha1sum failed");
      return;
    }
    for (const BenchRatio::Round& round : rounds) oneCoreRates.push_back(round.ours);
    checks.Compare("1 GiB, one core, vs sha1sum", rounds, "MB/s", 0.9);
  }
  const double oneCoreRate = BenchRatio::Median(oneCoreRates);

  const int machineCores = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
  for (int cores = 2; cores <= machineCores; cores *= 2) {
    ConfineToCores(cores);
    Services services(cores);
    bool indexed = true;
    std::vector<std::string> command = {
        "taskset", "-c", "0-" + std::to_string(cores - 1),
        "sh",      "-c", "printf '%s\\n' \"$@\" | xargs -P " + std::to_string(cores) + " sha1sum",
        "sh"};
    for (const std::string& path : SmallPaths()) command.push_back(path);
    BenchRatio::Rounds rounds = RatesInTurns(
        smallMegabytes, [&] { indexed &= services.IndexAll(SmallPaths(), kSmallFileSize, true); },
        command);
    if (!indexed || rounds.back().reference <= 0) {
      checks.Fail("indexer, " + std::to_string(cores) + " cores", "indexing or sha1sum failed");
      continue;
    }
    // The target is 0.8 x N times the one-core rate or the tool's rate,
    // whichever is lower.
    for (BenchRatio::Round& round : rounds) {
      round.reference = std::min(0.8 * cores * oneCoreRate, round.reference);
    }
    checks.Compare("16 x 128 MiB, " + std::to_string(cores) + " cores", rounds, "MB/s", 1.0);
  }
  ConfineToCores(CPU_SETSIZE);
}

}  // namespace

int main(int argc, char** argv) {
  SyncManager::Create();
  const int result = BenchRatio::RunMain(argc, argv, RunChecks);
  SyncManager::Destroy();
  return result;
}
