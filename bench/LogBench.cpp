// The log end to end: lines per second that 1, 4 and 8 threads get through
// LogAlways into a log file (the time runs until the last line is written),
// and the longest a log call takes while the file is rotated again and again
// (log_size 1 MiB), against the same stream without rotation. The check: the
// lines per CPU second of one logging thread while the log masks 32 secrets
// of the sizes the agent holds, against the same stream with none registered.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "BenchRatio.h"
#include "core/CoreClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "logging/LogSecretMatcher.h"
#include "logging/LogSecrets.h"
#include "logging/LogSettings.h"

namespace {

using Clock = std::chrono::steady_clock;

class BenchSettings final : public LogSettings {
 public:
  uint64_t LogSizeMb() const override { return logSizeMb.load(); }
  uint32_t LogTtlDays() const override { return kDefaultLogTtlDays; }
  uint32_t MaxCompressedLogs() const override { return 1000; }
  std::atomic<uint64_t> logSizeMb{0};
};

BenchSettings gSettings;

// A fresh folder holding the log's file for the life of the object.
class LogFolder {
 public:
  LogFolder() {
    std::string pattern = std::filesystem::temp_directory_path().string() + "/qm-logbench-XXXXXX";
    path_ = mkdtemp(pattern.data()) != nullptr ? pattern : "";
    static const bool started = [] {
      DebugOptions::Create();
      UpdateCachedClocks();
      LogStartEarly();
      LogClass::Instance().SetSettings(&gSettings);
      return true;
    }();
    (void)started;
    LogOptions options;
    options.mode = LogOptions::kFile;
    options.folder = path_;
    options.fileName = "sync.log";
    LogOpen(options);
  }
  ~LogFolder() {
    LogOptions none;
    LogOpen(none);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  size_t CountArchives() const {
    size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(path_, ignored)) {
      count += entry.path().filename().string().find(".zip") != std::string::npos ? 1 : 0;
    }
    return count;
  }

 private:
  std::string path_;
};

void LogLines(int thread, int64_t count) {
  for (int64_t i = 0; i < count; ++i) {
    LogAlways("SF[bench]: thread %d line %Ld: file /data/projects/report-%d.pdf hashed", thread, i,
              thread);
  }
}

// Seconds until lines lines from threadCount threads are written.
double TimeLines(int threadCount, int64_t lines) {
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < threadCount; ++t) threads.emplace_back(LogLines, t, lines / threadCount);
  for (std::thread& thread : threads) thread.join();
  LogFlush();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_LinesToFile(benchmark::State& state) {
  const int threadCount = static_cast<int>(state.range(0));
  constexpr int64_t kLinesPerRound = 2000000;
  LogFolder folder;
  gSettings.logSizeMb = 0;
  for (auto _ : state) state.SetIterationTime(TimeLines(threadCount, kLinesPerRound));
  state.SetItemsProcessed(state.iterations() * kLinesPerRound);
}
BENCHMARK(BM_LinesToFile)->Arg(1)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond);

// One thread logs at a steady rate below what the writer can take, so that
// a slow call can only come from the rotations (or the machine).
void BM_WorstCallAcrossRotations(benchmark::State& state) {
  const uint64_t logSizeMb = static_cast<uint64_t>(state.range(0));
  constexpr int64_t kLines = 1500000;
  constexpr auto kSpacing = std::chrono::nanoseconds(2000);
  LogFolder folder;
  gSettings.logSizeMb = logSizeMb;
  double worstMicroseconds = 0;
  std::vector<double> latencies;
  latencies.reserve(kLines);
  for (auto _ : state) {
    Clock::time_point next = Clock::now();
    for (int64_t i = 0; i < kLines; ++i) {
      while (Clock::now() < next) {
      }
      const Clock::time_point before = Clock::now();
      LogAlways("SF[bench]: line %Ld: file /data/projects/report.pdf hashed", i);
      const double micros =
          std::chrono::duration<double, std::micro>(Clock::now() - before).count();
      latencies.push_back(micros);
      worstMicroseconds = std::max(worstMicroseconds, micros);
      next = before + kSpacing;
    }
    LogFlush();
  }
  std::sort(latencies.begin(), latencies.end());
  // Were rotations to stall the caller, there would be a slow call for each.
  state.counters["over_1ms"] = static_cast<double>(
      latencies.end() - std::upper_bound(latencies.begin(), latencies.end(), 1000.0));
  state.counters["worst_us"] = worstMicroseconds;
  state.counters["p99.99_us"] = latencies[latencies.size() * 9999 / 10000];
  state.counters["rotations"] = static_cast<double>(folder.CountArchives());
  gSettings.logSizeMb = 0;
}
BENCHMARK(BM_WorstCallAcrossRotations)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Secrets of the sizes the agent holds: folder secrets (33 characters),
// cloud key ids (20) and secrets (40), account keys (88), session tokens
// (300), REST and client tokens (26); random letters and digits, as theirs are.
std::vector<std::string> HeldSecrets(size_t count = 32) {
  static constexpr size_t kSizes[] = {33, 20, 40, 88, 300, 26, 33, 40};
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t state = 0x9E3779B97F4A7C15ull;
  std::vector<std::string> secrets;
  for (size_t i = 0; i < count; ++i) {
    std::string secret;
    for (size_t j = 0; j < kSizes[i % std::size(kSizes)]; ++j) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      secret += kAlphabet[(state >> 33) % (sizeof(kAlphabet) - 1)];
    }
    secrets.push_back(secret);
  }
  return secrets;
}

// What the scan alone costs a line of the size the stream logs, none of the
// secrets in it (0 or 32 of them): compare with the time of a whole log call
// above.
void BM_MaskLine(benchmark::State& state) {
  std::vector<std::string> secrets = HeldSecrets();
  secrets.resize(static_cast<size_t>(state.range(0)));
  const LogSecretMatcher matcher(secrets);
  const std::string line =
      "SF[bench]: thread 3 line 123456: file /data/projects/report-3.pdf hashed";
  std::string text = line;
  for (auto _ : state) {
    text.assign(line);
    benchmark::DoNotOptimize(matcher.Mask(text.data(), text.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskLine)->Arg(0)->Arg(32);

// The same line naming a file beyond ASCII, whose bytes the scan must read
// for blanks and invisible characters.
void BM_MaskLineBeyondAscii(benchmark::State& state) {
  const LogSecretMatcher matcher(HeldSecrets());
  const std::string line =
      "SF[bench]: thread 3 line 123456: file /data/projekte/bericht-\xC3\xBC"
      "ber-3.pdf hashed";
  std::string text = line;
  for (auto _ : state) {
    text.assign(line);
    benchmark::DoNotOptimize(matcher.Mask(text.data(), text.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskLineBeyondAscii);

// The scan's worst line: 64 KiB of near misses, the first letters of a held
// secret again and again with a break (0: none, 1: a blank, 2: an escaped
// line break, which sends the line through the copy; 3: a blank after every
// letter) between: the cost per byte must not grow with the line.
void BM_MaskNearMisses(benchmark::State& state) {
  const std::vector<std::string> secrets = HeldSecrets();
  const LogSecretMatcher matcher(secrets);
  static constexpr const char* kBreaks[] = {"", " ", "\\n"};
  const std::string head = secrets[0].substr(0, secrets[0].size() - 1);
  std::string piece;
  if (state.range(0) == 3) {
    for (const char c : head) piece += std::string(1, c) + " ";
  } else {
    piece = head + kBreaks[state.range(0)];
  }
  std::string line;
  while (line.size() < 65536) line += piece;
  std::string text = line;
  for (auto _ : state) {
    text.assign(line);
    benchmark::DoNotOptimize(matcher.Mask(text.data(), text.size()));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(line.size()));
}
BENCHMARK(BM_MaskNearMisses)->Arg(0)->Arg(1)->Arg(2)->Arg(3);

// Ordinary log lines (two of four with escapes), none of the values in
// them, through the log's mask with 0, 10 and 100 values registered (each
// with the forms the agent gives it): the time a byte that every line pays,
// a piece of a value looked for at every letter.
void BM_MaskLogText(benchmark::State& state) {
  LogSecrets secrets;
  const std::vector<std::string> held = HeldSecrets(static_cast<size_t>(state.range(0)));
  for (const std::string& value : held) secrets.Add(value);
  static constexpr const char* kLines[] = {
      "[2027-01-04 09:55:22.123] SF[3F2A]: thread 3 line 123456: file "
      "/data/projects/report-3.pdf hashed, 1048576 bytes in 12 ms",
      "[2027-01-04 09:55:22.131] Peer 10.0.0.7:41234 (Office-Laptop): got have for piece 17 of "
      "\"Quarterly Results/Summary.xlsx\"",
      "[2027-01-04 09:55:22.140] S3: GET https://bucket.s3.amazonaws.com/folder/a%20b.txt "
      "answered 200 OK, ETag \"9b2cf535f27731c974343645a3985328\"",
      "[2027-01-04 09:55:22.152] Tracker: announce of 4 folders, next in 300 s; "
      "&quot;ok&quot; {\"status\":\"done\",\"id\":\"7f3a\"}",
  };
  size_t bytes = 0;
  for (const char* line : kLines) bytes += strlen(line);
  std::string masked;
  for (auto _ : state) {
    for (const char* line : kLines) {
      masked.assign(line);
      benchmark::DoNotOptimize(secrets.Mask(masked.data(), masked.size()));
      if (masked != line) state.SkipWithError("ordinary text was masked");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  // Seconds a billion bytes: nanoseconds a byte.
  state.counters["s/GB"] =
      benchmark::Counter(static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e9,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (const std::string& value : held) secrets.Remove(value);
}
BENCHMARK(BM_MaskLogText)->Arg(0)->Arg(10)->Arg(100);

// A line masked after a request's credential was held and let go (each
// request's Authorization), with N values held: the set is the one the
// matcher was built from, so the line pays its reading, not a build.
void BM_MaskAfterAHeldCredential(benchmark::State& state) {
  LogSecrets secrets;
  const std::vector<std::string> held = HeldSecrets(static_cast<size_t>(state.range(0)));
  for (const std::string& value : held) secrets.Add(value);
  const std::string line = "[2027-01-04 09:55:22.123] HTTP: GET /gui/ from 10.0.0.7:41234";
  std::string masked;
  for (auto _ : state) {
    secrets.Add("admin:guessed-pass-7");
    secrets.Remove("admin:guessed-pass-7");
    masked = line;
    benchmark::DoNotOptimize(secrets.Mask(masked.data(), masked.size()));
  }
  for (const std::string& value : held) secrets.Remove(value);
}
BENCHMARK(BM_MaskAfterAHeldCredential)->Arg(10)->Arg(50);

// The calling thread's CPU time per line is what masking adds to: the
// writer's work is the same either way, and the wall clock of several
// threads on a shared machine drifts by more than the difference.
void RunChecks(BenchRatio::Checks& checks) {
  const int64_t lines = static_cast<int64_t>(BenchRatio::Scaled(1000000, 1000));
  LogFolder folder;
  gSettings.logSizeMb = 0;
  const std::vector<std::string> secrets = HeldSecrets();
  const auto rate = [&](bool masking) {
    if (masking) {
      for (const std::string& secret : secrets) LogSecrets::Instance().Add(secret);
    }
    const double start = BenchRatio::ThreadCpuSeconds();
    LogLines(0, lines);
    const double seconds = BenchRatio::ThreadCpuSeconds() - start;
    LogFlush();
    if (masking) {
      for (const std::string& secret : secrets) LogSecrets::Instance().Remove(secret);
    }
    return static_cast<double>(lines) / seconds / 1e6;
  };
  checks.Compare("log lines, 32 secrets masked (CPU of the logging thread)",
                 BenchRatio::InTurns(
                     BenchRatio::kRounds, [&] { return rate(true); }, [&] { return rate(false); }),
                 "M lines/s", 0.95);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
