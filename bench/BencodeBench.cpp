// Bencoding throughput on a folder's file list: 100,000 small dictionaries
// (name, size, mtime, 20-byte hash, flags), about 11 MB. A parse is timed
// with the freeing of the value it built, on the heap as the agent runs it.
//
// Targets, against the npm bencode package on the same bytes (timed by
// tools/bencode-bench.js, which node runs on a temporary copy of the
// document): parse and free at 10x its decode, serialise at 20x its encode.
// QM_BENCODE_BENCH_SCRIPT names the script when the sources have moved.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "BenchRatio.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

constexpr size_t kFiles = 100000;

BencEntity MakeFileList() {
  std::mt19937_64 random(20240101);
  BencEntity files(BENC_LIST);
  files.AsList().Reserve(kFiles);
  std::string hash(20, '\0');
  for (size_t i = 0; i < kFiles; ++i) {
    BencodedDict* file = files.AppendDict();
    const std::string name = "folder_" + std::to_string(i % 97) + "/document-" +
                             std::to_string(random() % 1000000) + ".dat";
    file->InsertString("name", name);
    file->InsertInt64("size", static_cast<int64_t>(random() % 5000000000ull));
    file->InsertInt64("mtime", 1600000000 + static_cast<int64_t>(random() % 100000000));
    for (char& byte : hash) byte = static_cast<char>(random());
    file->InsertString("hash", hash);
    file->InsertInt("flags", static_cast<int32_t>(random() % 16));
  }
  return files;
}

const BencEntity& FileList() {
  static const BencEntity files = MakeFileList();
  return files;
}

const ByteVector& FileListBytes() {
  static const ByteVector bytes = Bencoding::Serialize(FileList());
  return bytes;
}

void BM_BencodeSerialize(benchmark::State& state) {
  const BencEntity& files = FileList();
  const size_t size = FileListBytes().size();
  for (auto _ : state) {
    ByteVector bytes = Bencoding::Serialize(files);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// A parse and the freeing of what it built.
template <const char* (*Parse)(const char*, size_t, BencEntity&)>
void ParseAndFree(const ByteVector& bytes) {
  BencEntity value;
  benchmark::DoNotOptimize(Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size(), value));
}

template <const char* (*Parse)(const char*, size_t, BencEntity&)>
void BM_Parse(benchmark::State& state) {
  const ByteVector& bytes = FileListBytes();
  for (auto _ : state) ParseAndFree<Parse>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

const char* ParseCopying(const char* data, size_t length, BencEntity& value) {
  return Bencoding::Parse(data, value, data + length);
}

// The in-place parse at its default bound, in the form the templates take.
const char* ParseInPlaceDefault(const char* data, size_t length, BencEntity& value) {
  return Bencoding::ParseInPlace(data, length, value);
}

void BM_BencodeParse(benchmark::State& state) {
  BM_Parse<ParseCopying>(state);
}
void BM_BencodeParseInPlace(benchmark::State& state) {
  BM_Parse<ParseInPlaceDefault>(state);
}

void BM_BencodeSerializeCompressed(benchmark::State& state) {
  const BencEntity& files = FileList();
  const size_t size = FileListBytes().size();
  for (auto _ : state) {
    PacketSpan span = Bencoding::SerializeCompressed(files, 4096, 64);
    benchmark::DoNotOptimize(span.data);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_BencodeParseCompressed(benchmark::State& state) {
  const size_t size = FileListBytes().size();
  const PacketSpan span = Bencoding::SerializeCompressed(FileList(), 4096, 64);
  for (auto _ : state) {
    BencEntity value;
    benchmark::DoNotOptimize(Bencoding::ParseCompressed(value, span.data, span.length, size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_BencodeSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParseInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeSerializeCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParseCompressed)->Unit(benchmark::kMillisecond);

// The two sides take turns (BenchRatio::kRounds rounds); within a round each
// side keeps its best of a few runs, node's decoder being warmed up by the
// first ones.
constexpr int kRuns = 4;

std::string ScriptPath() {
  if (const char* path = getenv("QM_BENCODE_BENCH_SCRIPT")) return path;
  // Not __FILE__: a compiler cache with a base folder makes it relative.
  return std::string(QM_SOURCE_DIR) + "/tools/bencode-bench.js";
}

// The package's best decode and encode times in milliseconds over kRuns
// runs, from the lines "decode <ms> ms ..." and "encode <ms> ms ..." of the
// script; false when node or the script fails.
bool TimeReference(double& decodeMs, double& encodeMs) {
  const char* folder = getenv("TMPDIR");
  std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/bencode-bench-XXXXXX";
  const int descriptor = mkstemp(path.data());
  if (descriptor < 0) return false;
  const ByteVector& bytes = FileListBytes();
  const bool written =
      write(descriptor, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  close(descriptor);
  decodeMs = encodeMs = 0;
  if (written) {
    const std::string command =
        "node " + ScriptPath() + " " + path + " " + std::to_string(kRuns) + " 2>&1";
    if (FILE* output = popen(command.c_str(), "r")) {
      char line[256];
      while (fgets(line, sizeof(line), output) != nullptr) {
        double ms = 0;
        if (sscanf(line, "decode %lf ms", &ms) == 1) decodeMs = ms;
        if (sscanf(line, "encode %lf ms", &ms) == 1) encodeMs = ms;
        fputs(line, stdout);
      }
      if (pclose(output) != 0) decodeMs = 0;
    }
  }
  unlink(path.c_str());
  return decodeMs > 0 && encodeMs > 0;
}

void RunChecks(BenchRatio::Checks& checks) {
  const ByteVector& bytes = FileListBytes();
  const double megabytes = static_cast<double>(bytes.size()) / 1e6;
  BenchRatio::Rounds parse;
  BenchRatio::Rounds inPlace;
  BenchRatio::Rounds serialize;
  for (int round = 0; round < BenchRatio::kRounds; ++round) {
    double decodeMs = 0;
    double encodeMs = 0;
    if (!TimeReference(decodeMs, encodeMs)) {
      checks.Fail("bencode",
                  "node tools/bencode-bench.js failed (are tools/node_modules installed?)");
      return;
    }
    const auto rate = [megabytes](auto&& work) {
      return megabytes / BenchRatio::Best(kRuns, work, BenchRatio::WallSeconds);
    };
    const double decoded = megabytes / decodeMs * 1e3;
    parse.push_back({rate([&] { ParseAndFree<ParseCopying>(bytes); }), decoded});
    serialize.push_back({rate([] {
                           ByteVector out = Bencoding::Serialize(FileList());
                           benchmark::DoNotOptimize(out.data());
                         }),
                         megabytes / encodeMs * 1e3});
    inPlace.push_back({rate([&] { ParseAndFree<ParseInPlaceDefault>(bytes); }), decoded});
  }
  checks.Compare("bencode parse and free", parse, "MB/s", 10);
  checks.Compare("bencode parse in place and free", inPlace, "MB/s", 10);
  checks.Compare("bencode serialise", serialize, "MB/s", 20);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
