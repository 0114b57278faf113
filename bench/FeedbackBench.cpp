// A user feedback report with 20 extra ".log" files of 10 MiB, each packed
// into "feedback_<name>.zip" on the disk thread and uploaded in slices of
// 10 MiB to the test responder (tests/support/http-responder.py) on
// 127.0.0.1, from the report's start to the last slice's answer; against
// `zip -q` (the agent's compression level, zlib's default) of the same
// files one after another, each archive then sent by `curl` POSTs in the
// same slices to the same responder: at most 1.5 times the reference's
// time. Run by bench/feedback-vs-zip-curl (Release build).

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "BenchHttpGroup.h"
#include "BenchMessageThread.h"
#include "BenchPythonServer.h"
#include "BenchRatio.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "feedback/BaseFeedback.h"
#include "feedback/SyncFeedback.h"
#include "fs/DiskIO.h"
#include "logging/DebugOptions.h"
#include "net/Network.h"
#include "util/posix/PosixThread.h"

namespace {

constexpr uint64_t kSliceBytes = 10 << 20;

double TimeCommand(const std::string& command) {
  const double start = BenchRatio::WallSeconds();
  if (system(command.c_str()) != 0) return 0;
  return BenchRatio::WallSeconds() - start;
}

// Text lines as a log holds them, with varying numbers that the compressor
// has to work on.
void WriteLogFile(const std::string& path, uint64_t bytes, uint32_t seed) {
  std::mt19937 engine(seed);
  const auto random = [&engine] { return static_cast<unsigned>(engine()); };
  std::ofstream out(path, std::ios::binary);
  uint64_t written = 0;
  char line[160];
  while (written < bytes) {
    const int length = snprintf(
        line, sizeof(line),
        "[2026-12-30 18:%02u:%02u.%03u] SYNC: entry %08x of folder %u updated, %u bytes at %u\n",
        random() % 60, random() % 60, random() % 1000, random(), random() % 16, random() % 100000,
        random());
    const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(length), bytes - written);
    out.write(line, static_cast<std::streamsize>(take));
    written += take;
  }
}

// The responder in a folder of its own, answering 200 to every request.
class Responder {
 public:
  explicit Responder(const std::string& folder) : folder_(folder) {
    const std::string answer = folder_ + "/answer";
    std::ofstream(answer) << "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const std::string script = std::string(QM_SOURCE_DIR) + "/tests/support/http-responder.py";
    server_ = std::make_unique<BenchPythonServer>(
        std::vector<std::string>{script, folder_, "answer", answer}, folder_ + "/port");
  }
  int Port() const { return server_->Port(); }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(Port()) + path;
  }
  // The recorded requests go: they would fill the drive over the rounds.
  size_t TakeRequestCount() const {
    const std::string path = folder_ + "/requests";
    std::ifstream file(path, std::ios::binary);
    size_t count = 0;
    std::string line;
    while (std::getline(file, line)) {
      if (line.rfind("=== connection ", 0) != 0) continue;
      ++count;
      const uint64_t length = std::strtoull(line.substr(line.rfind(' ') + 1).c_str(), nullptr, 10);
      file.seekg(static_cast<std::streamoff>(length), std::ios::cur);
    }
    unlink(path.c_str());
    return count;
  }

 private:
  std::string folder_;
  std::unique_ptr<BenchPythonServer> server_;
};

// The core thread, the HTTP client and a disk I/O service whose completions
// the core thread drains as they come, as the agent runs them.
class FeedbackHost {
 public:
  explicit FeedbackHost(const std::string& storage) {
    Settings::SetStoragePath(storage);
    runContext_->settings->SetValueFromText(TransferSettings::kEventsConnectionUseMc, "false");
    runContext_->settings->SetValueFromText(TransferSettings::kMcFileUploadPartSize,
                                            std::to_string(kSliceBytes).c_str());
    SyncMessageThread::Instance().SetStopFlag(false);
    SyncMessageThread::Instance().Start(thread_, runContext_);
    RunOnMessageThreadAndWait([] { Net::HttpGroup().Resize(1); });
    diskIO_ = std::make_shared<DiskIO>(runContext_);
    queueId_ = diskIO_->RegisterQueue([this] {
      PostFunctionToMessageThread([this] {
        if (diskIO_ != nullptr) diskIO_->DrainQueue(queueId_.load());
      });
    });
    runContext_->diskIO = diskIO_;
  }
  ~FeedbackHost() {
    RunOnMessageThreadAndWait([] {});
    diskIO_.reset();
    DestroyHttpGroupWhenDrained();
    SyncMessageThread::Instance().Stop(thread_);
  }

  // Seconds from the start to the end of a report of the files; 0 when it
  // did not end with every part sent.
  double SendReport(const std::vector<std::string>& files) {
    std::shared_ptr<SyncFeedback> report;
    const double start = BenchRatio::WallSeconds();
    RunOnMessageThreadAndWait([&] {
      report = std::make_shared<SyncFeedback>(runContext_, queueId_.load(), "", "bench", "text",
                                              false, files);
      if (!report->Start()) report.reset();
    });
    if (report == nullptr) return 0;
    while (report->GetState() < BaseFeedback::kFinished) usleep(1000);
    const double seconds = BenchRatio::WallSeconds() - start;
    if (report->GetState() == BaseFeedback::kFinished) return seconds;
    fprintf(stderr, "the report ended in state %d\n", static_cast<int>(report->GetState()));
    return 0;
  }

 private:
  PosixThread thread_;
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<DiskIO> diskIO_;
  std::atomic<uint32_t> queueId_{0};
};

void RunChecks(BenchRatio::Checks& checks) {
  const size_t count = BenchRatio::Scaled(20, 2);
  const uint64_t bytes = BenchRatio::Scaled(kSliceBytes, 64 << 10);
  char pattern[] = "/tmp/qm-feedback-bench-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  const std::string data = folder + "/data";
  const std::string packed = folder + "/packed";
  const std::string served = folder + "/responder";
  for (const std::string& made : {data, packed, served, folder + "/storage"}) {
    mkdir(made.c_str(), 0700);
  }
  std::vector<std::string> files;
  for (size_t i = 0; i < count; ++i) {
    files.push_back(data + "/f" + std::to_string(i / 10) + std::to_string(i % 10) + ".log");
    WriteLogFile(files.back(), bytes, static_cast<uint32_t>(i));
  }
  {
    Responder responder(served);
    if (responder.Port() == 0) {
      checks.Fail("feedback report", "the responder did not start");
    } else {
      // Each archive's slices, as curl reads them from the archive; without
      // "Expect:" curl waits a second for a "100 Continue" the responder
      // never sends.
      std::string reference = "set -e\ncd " + data + "\n";
      for (const std::string& file : files) {
        const std::string name = file.substr(file.rfind('/') + 1);
        const std::string archive = packed + "/feedback_" + name + ".zip";
        reference += "rm -f " + archive + "\nzip -q " + archive + " " + name + "\n";
        reference += "size=$(stat -c %s " + archive + ")\npart=0\nwhile [ $((part * " +
                     std::to_string(kSliceBytes) + ")) -lt $size ] || [ $part -eq 0 ]; do\n";
        reference += "  tail -c +$((part * " + std::to_string(kSliceBytes) + " + 1)) " + archive +
                     " | head -c " + std::to_string(kSliceBytes) +
                     " | curl -sf -o /dev/null --data-binary @- -H 'Expect:' -H 'Content-Type: "
                     "application/octet-stream' \"" +
                     responder.Url("/up?file_name=") + name + ".zip&part=$((part + 1))\"\n";
        reference += "  part=$((part + 1))\ndone\nrm -f " + archive + "\n";
      }
      const std::string script = folder + "/reference.sh";
      std::ofstream(script) << reference;
      FeedbackHost host(folder + "/storage");
      DebugOptions::Create();
      DebugOptions::Get()->Parse(R"({"update_server":")" + responder.Url("") + "\"}");
      size_t ourRequests = 0;
      size_t theirRequests = 0;
      const BenchRatio::Rounds rounds = BenchRatio::InTurns(
          BenchRatio::kRounds,
          [&] {
            const double seconds = host.SendReport(files);
            ourRequests = responder.TakeRequestCount();
            return seconds > 0 ? static_cast<double>(count * bytes) / seconds / 1048576.0 : 0;
          },
          [&] {
            const double seconds = TimeCommand("sh " + script);
            theirRequests = responder.TakeRequestCount();
            return seconds > 0 ? static_cast<double>(count * bytes) / seconds / 1048576.0 : 0;
          });
      // The report's text archive is one request more.
      if (ourRequests != theirRequests + 1) {
        checks.Fail("feedback report", "ours sent " + std::to_string(ourRequests) +
                                           " requests, the reference " +
                                           std::to_string(theirRequests));
      }
      printf("%zu files of %llu bytes; rates in MiB of log files per second\n", count,
             static_cast<unsigned long long>(bytes));
      checks.Compare("feedback report vs zip + curl", rounds, "MiB/s", 1.0 / 1.5);
    }
  }
  if (system(("rm -rf " + folder).c_str()) != 0) perror("rm -rf");
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
