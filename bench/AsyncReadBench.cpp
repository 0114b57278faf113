// Reading a page-cached 1 GiB file in 2 MiB requests through AsyncFileHandle
// on a drive pool of 4 disk threads, up to 8 requests in flight, against
// `dd if=<file> of=/dev/null bs=2M` on the same file in the same run. Both by
// the wall clock, best of several rounds; the target is 90% of dd's rate.
//
// Nearly all of a read's processor time is the kernel's copy from the page
// cache into the buffer. dd copies into one 2 MiB buffer that stays in the
// processor's cache; the eight requests in flight here fill 16 MiB that does
// not, so on a single core this reads at about half dd's rate, and the
// target is met by copying on several cores at once (one glibc AIO thread
// per descriptor in flight).
//
//   build/bench/bench/AsyncReadBench --benchmark_filter=NONE
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "BenchFile.h"
#include "BenchRatio.h"
#include "core/ErrorInfo.h"
#include "fs/DiskIO.h"
#include "fs/Worker.h"
#include "fs/util/AsyncFileHandle.h"

namespace {

constexpr uint64_t kFileSize = uint64_t{1} << 30;
constexpr uint32_t kRequestSize = 2u << 20;
constexpr int kInFlight = 8;
constexpr uint64_t kPoolThreads = 4;

// The bench file: 1 GiB under TMPDIR (else /tmp), written once, removed at
// exit; empty when it could not be written.
const std::string& BenchPath() {
  static const std::string path = [] {
    const char* folder = std::getenv("TMPDIR");
    std::string name = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") +
                       "/async-read-bench-XXXXXX";
    const int descriptor = mkstemp(name.data());
    if (descriptor == -1) return std::string();
    std::vector<unsigned char> chunk = BenchFile::MakeData(8u << 20);
    bool written = true;
    for (uint64_t done = 0; written && done < kFileSize; done += chunk.size()) {
      written = write(descriptor, chunk.data(), chunk.size()) == static_cast<ssize_t>(chunk.size());
    }
    close(descriptor);
    if (!written) {
      unlink(name.c_str());
      return std::string();
    }
    static const std::string kept = name;
    std::atexit([] { unlink(kept.c_str()); });
    return name;
  }();
  return path;
}

// One reader of the file: 8 jobs, each reading into a 2 MiB buffer of its
// own; a job whose read ended takes the next offset and queues itself again
// on the pool, until the file is read. The buffers are made (and their pages
// touched) once, before the first run, and reused by every run, as the
// agent's read jobs reuse theirs: a run times the reads, not the first touch
// of fresh pages.
class Reader {
 public:
  Reader(DiskIO& diskIO, int64_t driveId, AsyncFileHandle& handle)
      : diskIO_(diskIO),
        driveId_(driveId),
        handle_(handle),
        buffers_(kInFlight, std::vector<char>(kRequestSize)) {}

  // Bytes read; 0 when a read failed.
  uint64_t Run() {
    next_ = 0;
    total_ = 0;
    failed_ = false;
    running_ = kInFlight;
    done_ = std::promise<void>();
    std::future<void> done = done_.get_future();
    for (int i = 0; i < kInFlight; ++i) {
      std::unique_ptr<Worker::Job> job = std::make_unique<ReadJob>(*this, buffers_[i].data());
      if (!static_cast<ReadJob&>(*job).Claim() || !diskIO_.AddJob(driveId_, job, true)) Finish();
    }
    done.wait();
    diskIO_.DrainQueue(0);
    return failed_ ? 0 : total_.load();
  }

 private:
  class ReadJob : public Worker::Job {
   public:
    ReadJob(Reader& reader, char* buffer) : reader_(reader), buffer_(buffer) {
      SetCompletionQueueId(0);
    }
    // Takes the next offset; false when the file is read.
    bool Claim() {
      offset_ = reader_.next_.fetch_add(kRequestSize);
      return offset_ < kFileSize;
    }
    bool UsesAsyncIO() const override { return true; }
    int32_t GetWorkKind() const override { return 4; }
    bool Execute() override {
      status_ = IOResult();
      reader_.handle_.ReadAsync(buffer_, kRequestSize, offset_, &status_);
      return true;
    }
    bool OnAsyncDone() override {
      if (status_.error.IsError() || status_.count != kRequestSize) reader_.failed_ = true;
      reader_.total_ += status_.count;
      if (!reader_.failed_ && Claim()) {
        std::unique_ptr<Worker::Job> self(this);
        if (reader_.diskIO_.AddJob(reader_.driveId_, self, true)) return false;
        static_cast<void>(self.release());
      }
      reader_.Finish();
      return true;
    }
    bool Complete() override { return true; }

   private:
    Reader& reader_;
    char* const buffer_;
    uint64_t offset_ = 0;
    IOResult status_;
  };

  void Finish() {
    if (--running_ == 0) done_.set_value();
  }

  DiskIO& diskIO_;
  const int64_t driveId_;
  AsyncFileHandle& handle_;
  std::vector<std::vector<char>> buffers_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> total_{0};
  std::atomic<bool> failed_{false};
  std::atomic<int> running_{0};
  std::promise<void> done_;
};

// The disk service with the file's drive pool and an open handle.
struct Setup {
  Setup() : handle(BenchPath(), &diskIO) {
    diskIO.RegisterQueue([] {});
    // The pool's threads submit on the one handle, which therefore takes its
    // lock, as the indexer's shared handles do.
    handle.EnableLocking();
    const std::string& path = BenchPath();
    driveId = diskIO.GetDriveId(0, path.substr(0, path.rfind('/')), kPoolThreads, false);
    opened = !path.empty() && handle.Open(0);
  }
  DiskIO diskIO;
  int64_t driveId = -1;
  AsyncFileHandle handle;
  bool opened = false;
};

void BM_AsyncRead2MiB(benchmark::State& state) {
  Setup setup;
  if (!setup.opened) {
    state.SkipWithError("cannot make the bench file");
    return;
  }
  Reader reader(setup.diskIO, setup.driveId, setup.handle);
  for (auto _ : state) {
    if (reader.Run() != kFileSize) state.SkipWithError("a read failed");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kFileSize));
}
BENCHMARK(BM_AsyncRead2MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

void RunChecks(BenchRatio::Checks& checks) {
  // The two sides take turns, so that a burst of other work on the machine
  // slows both alike; a first read of each brings the file into the page
  // cache.
  Setup setup;
  if (!setup.opened) {
    checks.Fail("async read", "cannot make the bench file");
    return;
  }
  const std::string dd = "dd";
  const std::vector<std::string> command = {dd, "if=" + BenchPath(), "of=/dev/null", "bs=2M",
                                            "status=none"};
  Reader reader(setup.diskIO, setup.driveId, setup.handle);
  const double mebibytes = static_cast<double>(kFileSize) / (1 << 20);
  bool read = reader.Run() == kFileSize;
  bool ran = BenchFile::ProgramCpuSeconds(command) >= 0;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        return mebibytes /
               BenchRatio::Best(
                   1, [&] { read = reader.Run() == kFileSize && read; }, BenchRatio::WallSeconds);
      },
      [&] {
        return mebibytes / BenchRatio::Best(
                               1, [&] { ran = BenchFile::ProgramCpuSeconds(command) >= 0 && ran; },
                               BenchRatio::WallSeconds);
      });
  if (!read || !ran) {
    checks.Fail("async read", read ? "dd did not run" : "a read failed");
    return;
  }
  checks.Compare("async read 2 MiB x8, 4 threads vs dd bs=2M", rounds, "MiB/s", 0.90);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
