// Bencoding throughput on a folder's file list: 100,000 small dictionaries
// (name, size, mtime, 20-byte hash, flags), about 11 MB. The document is also
// written to bencode-bench.benc in the working folder, for
// tools/bencode-bench.js to time the npm bencode package on the same bytes.
//
// A parsed document of this size is some 80 MB of small heap blocks. The
// heap is told to keep freed memory, so that each round reuses the previous
// round's pages: otherwise glibc gives them back to the kernel after every
// round and the figures measure page faults (several microseconds each in a
// virtual machine) rather than the code.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

constexpr size_t kFiles = 100000;

const bool kHeapKeepsMemory = [] {
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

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
  static const ByteVector bytes = [] {
    ByteVector serialised = Bencoding::Serialize(FileList());
    if (FILE* file = fopen("bencode-bench.benc", "wb")) {
      fwrite(serialised.data(), 1, serialised.size(), file);
      fclose(file);
    }
    return serialised;
  }();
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

// Parsing builds the value; freeing it is timed apart (ParseAndFree).
template <const char* (*Parse)(const char*, size_t, BencEntity&), bool kTimeFree>
void BM_Parse(benchmark::State& state) {
  const ByteVector& bytes = FileListBytes();
  const char* data = reinterpret_cast<const char*>(bytes.data());
  for (auto _ : state) {
    BencEntity value;
    benchmark::DoNotOptimize(Parse(data, bytes.size(), value));
    if (!kTimeFree) state.PauseTiming();
    value.FreeMembers();
    if (!kTimeFree) state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

const char* ParseCopying(const char* data, size_t length, BencEntity& value) {
  return Bencoding::Parse(data, value, data + length);
}

void BM_BencodeParse(benchmark::State& state) {
  BM_Parse<ParseCopying, false>(state);
}
void BM_BencodeParseAndFree(benchmark::State& state) {
  BM_Parse<ParseCopying, true>(state);
}
void BM_BencodeParseInPlace(benchmark::State& state) {
  BM_Parse<Bencoding::ParseInPlace, false>(state);
}
void BM_BencodeParseInPlaceAndFree(benchmark::State& state) {
  BM_Parse<Bencoding::ParseInPlace, true>(state);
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

}  // namespace

BENCHMARK(BM_BencodeSerialize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParseAndFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParseInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParseInPlaceAndFree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeSerializeCompressed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BencodeParseCompressed)->Unit(benchmark::kMillisecond);
