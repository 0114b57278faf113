// The rolling checksum's primitives over 1 GB, not the agent: RollingChecksum
// rotated byte by byte with a digest look-up at every offset, in a loop that
// only this benchmark has (nothing in src/ rolls byte by byte yet, and
// RollingChecksum::Rotate has no caller there), and summed over whole pieces
// (what the indexer does).
//
// Target: the rotation and look-up at no less than the speed of
// `rdiff signature -H md4 -R rollsum -b 2048` over the same bytes in a file,
// both by CPU time (rdiff's user and system time from wait4). rdiff sums
// blocks and never rolls byte by byte either, so the ratio says how cheap the
// primitives are, not how fast the agent finds moved blocks; that needs the
// agent's own rescan loop against `rdiff delta`.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BenchFile.h"
#include "BenchRatio.h"
#include "util/RollingChecksum.h"
#include "util/RollingChecksumDigest.h"

namespace {

// Large enough that caches do not flatter the figures; the rescan reads
// changed files of this order.
constexpr size_t kDataSize = size_t{1} << 30;

const std::vector<unsigned char>& BenchData() {
  static const std::vector<unsigned char> data = BenchFile::MakeData(kDataSize);
  return data;
}

// The bench data written to a temporary file once, for rdiff to read; the
// file goes when the program ends.
const BenchFile::TempFile& GetBenchFile() {
  static const BenchFile::TempFile file(BenchData(), "rollsum-bench");
  return file;
}

// The loop a rescan would run: one rotation and one digest look-up per byte.
// It is this benchmark's own; of the agent it measures Rotate and Digest.
uint32_t RollOver(const std::vector<unsigned char>& data, size_t window) {
  const RollingChecksumDigest sought(0x12345678u);
  // A copy whose address never escapes stays in registers: the loads of
  // data bytes could otherwise alias it.
  const RollingChecksum first(data.data(), window);
  RollingChecksum sum = first;
  uint32_t hits = 0;
  // Unrolled: at one byte a step, the loop's own compare and branch would be
  // a tenth of what is measured.
#pragma GCC unroll 8
  for (size_t in = window; in < data.size(); ++in) {
    sum.Rotate(data[in - window], data[in]);
    hits += sum.Digest() == sought;
  }
  return hits;
}

void BM_RollingChecksumRotate(benchmark::State& state) {
  const std::vector<unsigned char>& data = BenchData();
  const size_t window = static_cast<size_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(RollOver(data, window));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RollingChecksumRotate)->Arg(2048)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// The indexer's sums over whole pieces.
void BM_RollingChecksumBlocks(benchmark::State& state) {
  const std::vector<unsigned char>& data = BenchData();
  const size_t block = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    uint32_t combined = 0;
    for (size_t offset = 0; offset + block <= data.size(); offset += block) {
      combined ^= RollingChecksum(data.data() + offset, block).Digest().Value();
    }
    benchmark::DoNotOptimize(combined);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_RollingChecksumBlocks)
    ->Arg(2048)
    ->Arg(64 << 10)
    ->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

// The reference: rdiff (librsync) writing the signature of the same bytes
// with the same weak sum and its fastest strong sum, read from the page cache.
// Its CPU time (user and system) in seconds, or -1 when it cannot be run.
double RdiffSignatureSeconds(const std::string& path) {
  return BenchFile::ProgramCpuSeconds(
      {"rdiff", "-f", "-H", "md4", "-R", "rollsum", "-b", "2048", "signature", path, "/dev/null"});
}

void BM_RdiffSignature(benchmark::State& state) {
  const std::string& path = GetBenchFile().Path();
  if (path.empty()) {
    state.SkipWithError("cannot write the bench file");
    return;
  }
  for (auto _ : state) {
    const double seconds = RdiffSignatureSeconds(path);
    if (seconds < 0) {
      state.SkipWithError("rdiff signature failed (is rdiff installed?)");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kDataSize));
}
BENCHMARK(BM_RdiffSignature)->UseManualTime()->Unit(benchmark::kMillisecond);

void RunChecks(BenchRatio::Checks& checks) {
  const std::string& path = GetBenchFile().Path();
  if (path.empty()) {
    checks.Fail("rolling checksum", "cannot write the bench file");
    return;
  }
  const double megabytes = static_cast<double>(kDataSize) / 1e6;
  const std::vector<unsigned char>& data = BenchData();
  bool ran = true;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        return megabytes /
               BenchRatio::Best(1, [&] { benchmark::DoNotOptimize(RollOver(data, 2048)); });
      },
      [&] {
        const double seconds = RdiffSignatureSeconds(path);
        ran = seconds >= 0;
        return ran ? megabytes / seconds : 0.0;
      });
  if (!ran) {
    checks.Fail("rolling checksum", "rdiff signature failed (is rdiff installed?)");
    return;
  }
  printf(
      "(the checksum's primitives in this benchmark's own loop, not the agent: nothing in the "
      "agent rolls byte by byte yet)\n");
  checks.Compare("checksum primitives byte by byte", rounds, "MB/s", 1.0);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
