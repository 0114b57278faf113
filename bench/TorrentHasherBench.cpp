// The piece hasher over 1 GiB in memory on one core, with and without the
// rolling checksum of each piece ("rp"), for SHA-1 and SHA-256 folders.
//
// Target: hashing with the default settings (rolling checksums on, 1 MiB
// pieces for 1 GiB) at no less than 95% of the speed of `sha1sum` (and
// `sha256sum`) over the same bytes in a page-cached file, both pinned to the
// same core (`taskset` for the tools) and measured by CPU time. The cost of
// "rp" is printed beside each figure.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchFile.h"
#include "BenchRatio.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/TorrentHasher.h"

namespace {

constexpr size_t kDataSize = size_t{1} << 30;
constexpr const char* kKeyText = "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";

const std::vector<unsigned char>& BenchData() {
  static const std::vector<unsigned char> data = BenchFile::MakeData(kDataSize);
  return data;
}

const BenchFile::TempFile& GetBenchFile() {
  static const BenchFile::TempFile file(BenchData(), "hasher-bench");
  return file;
}

// Every piece of the bench data hashed into a new hasher; false on failure.
bool HashAll(int32_t algorithm, bool rollingChecksums) {
  const auto context = std::make_shared<RunContext>();
  context->settings->SetValueFromText(TransferSettings::kTorrentRollingChecksum,
                                      rollingChecksums ? "true" : "false");
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kKeyText, algorithm);
  const std::vector<unsigned char>& data = BenchData();
  TorrentHasher hasher;
  uint64_t hashed = 0;
  return key != nullptr && hasher.Init(context, *key, data.size(), 0) &&
         hasher.HashRange(data.data(), data.size(), 0, &hashed) && hashed == data.size();
}

// args: the folder's hashing algorithm (1 SHA-1, 2 SHA-256), rolling sums on.
void BM_TorrentHasher(benchmark::State& state) {
  BenchData();
  for (auto _ : state) {
    if (!HashAll(static_cast<int32_t>(state.range(0)), state.range(1) != 0)) {
      state.SkipWithError("hashing failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_TorrentHasher)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->ArgNames({"algo", "rp"})
    ->Unit(benchmark::kMillisecond);

// The tool over the bench file on the given core; its CPU seconds, or -1.
double ToolSeconds(const char* tool, int cpu) {
  return BenchFile::ProgramCpuSeconds(
      {"taskset", "-c", std::to_string(cpu), tool, GetBenchFile().Path()});
}

// The core this thread runs on, from now on the only one it may use.
int PinToCurrentCore() {
  const int cpu = sched_getcpu();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof(set), &set);
  return cpu;
}

void RunChecks(BenchRatio::Checks& checks) {
  if (GetBenchFile().Path().empty()) {
    checks.Fail("piece hasher", "cannot write the bench file");
    return;
  }
  const int cpu = PinToCurrentCore();
  const double megabytes = static_cast<double>(kDataSize) / 1e6;
  const struct {
    int32_t algorithm;
    const char* tool;
  } digests[] = {{1, "sha1sum"}, {2, "sha256sum"}};
  for (const auto& digest : digests) {
    bool ran = true;
    bool hashed = true;
    std::vector<double> plainRates;
    const BenchRatio::Rounds rounds = BenchRatio::InTurns(
        BenchRatio::kRounds,
        [&] {
          plainRates.push_back(
              megabytes / BenchRatio::Best(1, [&] { hashed &= HashAll(digest.algorithm, false); }));
          return megabytes /
                 BenchRatio::Best(1, [&] { hashed &= HashAll(digest.algorithm, true); });
        },
        [&] {
          const double seconds = ToolSeconds(digest.tool, cpu);
          ran = seconds >= 0;
          return seconds > 0 ? megabytes / seconds : 0;
        });
    if (!ran) {
      checks.Fail(digest.tool, "did not run (is coreutils' taskset/sha*sum installed?)");
      return;
    }
    if (!hashed) {
      checks.Fail(digest.tool, "hashing failed");
      return;
    }
    std::vector<double> withSums;
    for (const BenchRatio::Round& round : rounds) withSums.push_back(round.ours);
    const double plain = BenchRatio::Median(plainRates);
    printf("%-36s without rp %10.1f MB/s  rp costs %5.1f%% (medians)\n", digest.tool, plain,
           (plain / BenchRatio::Median(withSums) - 1) * 100);
    checks.Compare(std::string("hasher with rp vs ") + digest.tool, rounds, "MB/s", 0.95);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
