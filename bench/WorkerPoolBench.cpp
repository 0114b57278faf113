// 64 MiB hashed with SHA-1 as 32 jobs of 2 MiB through the worker pool and
// back through a completion queue that this thread drains, against the same
// hashing on as many plain std::threads taking the pieces from a shared
// counter. Both sides by the wall clock, best of several rounds.
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "crypto/Sha1.h"
#include "fs/WorkerPool.h"

namespace {

constexpr size_t kTotal = 64u << 20;
constexpr size_t kPiece = 2u << 20;
constexpr size_t kPieces = kTotal / kPiece;

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    std::vector<uint8_t> bytes(kTotal);
    std::mt19937_64 random(7);
    for (size_t i = 0; i < kTotal; i += 8) {
      const uint64_t value = random();
      for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<uint8_t>(value >> (8 * j));
    }
    return bytes;
  }();
  return data;
}

void HashPiece(size_t index, uint8_t* digest) {
  Sha1 sha1;
  sha1.Update(Data().data() + index * kPiece, kPiece);
  sha1.Final(digest, Sha1::kDigestSize);
}

// The consuming side of the pool's completion queue: woken by each job put
// into it.
struct Waker {
  std::mutex mutex;
  std::condition_variable condition;
  bool woken = false;
  void Wake() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      woken = true;
    }
    condition.notify_one();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    condition.wait(lock, [this] { return woken; });
    woken = false;
  }
};

class HashJob : public Worker::Job {
 public:
  HashJob(size_t index, uint8_t* digest, size_t* completed)
      : index_(index), digest_(digest), completed_(completed) {}
  bool Execute() override {
    HashPiece(index_, digest_);
    return true;
  }
  bool Complete() override {
    ++*completed_;
    return true;
  }

 private:
  const size_t index_;
  uint8_t* const digest_;
  size_t* const completed_;
};

struct PoolRun {
  PoolRun() : pool(std::make_shared<WorkerPool>("workers", 0, false)) {
    pool->SetDefaultCompletionQueue(
        static_cast<int32_t>(pool->RegisterQueue([this] { waker.Wake(); })));
  }
  void HashAll() {
    size_t completed = 0;
    for (size_t i = 0; i < kPieces; ++i) {
      pool->AddJob(std::make_unique<HashJob>(i, digests[i], &completed));
    }
    while (completed < kPieces) {
      if (!pool->DrainQueue(0)) waker.Wait();
    }
  }
  Waker waker;
  std::shared_ptr<WorkerPool> pool;
  uint8_t digests[kPieces][Sha1::kDigestSize];
};

void HashOnPlainThreads(size_t threadCount, uint8_t (*digests)[Sha1::kDigestSize]) {
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < threadCount; ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < kPieces; i = next++) HashPiece(i, digests[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

void BM_PoolHash64MiB(benchmark::State& state) {
  PoolRun run;
  for (auto _ : state) run.HashAll();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PoolHash64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainThreadsHash64MiB(benchmark::State& state) {
  static uint8_t digests[kPieces][Sha1::kDigestSize];
  const size_t threads = static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  for (auto _ : state) HashOnPlainThreads(threads, digests);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}
BENCHMARK(BM_PlainThreadsHash64MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void RunChecks(BenchRatio::Checks& checks) {
  PoolRun run;
  static uint8_t plain[kPieces][Sha1::kDigestSize];
  const size_t threads = static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  const double mib = static_cast<double>(kTotal) / 1048576.0;
  // A round is the best of a few runs of each side: one run takes a few
  // milliseconds, shorter than the machine's slow spells.
  constexpr int kRuns = 3;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        return mib / BenchRatio::Best(
                         kRuns, [&] { run.HashAll(); }, BenchRatio::WallSeconds);
      },
      [&] {
        return mib /
               BenchRatio::Best(
                   kRuns, [&] { HashOnPlainThreads(threads, plain); }, BenchRatio::WallSeconds);
      });
  for (size_t i = 0; i < kPieces; ++i) {
    for (size_t j = 0; j < Sha1::kDigestSize; ++j) {
      if (run.digests[i][j] != plain[i][j]) {
        checks.Fail("pool hashing", "digests differ from the plain threads'");
        return;
      }
    }
  }
  checks.Compare("64 MiB SHA-1, 2 MiB jobs, pool", rounds, "MiB/s", 0.95);
}

}  // namespace

int main(int argc, char** argv) {
  Data();
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
