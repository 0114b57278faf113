// The formatter against the C library's snprintf on typical log lines, each
// formatted into a 1024-byte buffer. A size is printed with %Z by ours and
// with %llu by snprintf, which has no unit conversion.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "util/FormatArgs.h"

namespace {

constexpr size_t kLineSize = 1024;

void Ours_Int(benchmark::State& state) {
  char line[kLineSize];
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatToBuffer(line, sizeof(line), "peer %d connected", ++value));
    benchmark::ClobberMemory();
  }
}

void Snprintf_Int(benchmark::State& state) {
  char line[kLineSize];
  int value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(line, sizeof(line), "peer %d connected", ++value));
    benchmark::ClobberMemory();
  }
}

const char* const kPath = "/srv/data/projects/2024/report-final.pdf";

void Ours_String(benchmark::State& state) {
  char line[kLineSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatToBuffer(line, sizeof(line), "file %s: hashed", kPath));
    benchmark::ClobberMemory();
  }
}

void Snprintf_String(benchmark::State& state) {
  char line[kLineSize];
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(line, sizeof(line), "file %s: hashed", kPath));
    benchmark::ClobberMemory();
  }
}

void Ours_Size(benchmark::State& state) {
  char line[kLineSize];
  uint64_t size = 123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatToBuffer(line, sizeof(line), "received %Z", size++));
    benchmark::ClobberMemory();
  }
}

void Snprintf_Size(benchmark::State& state) {
  char line[kLineSize];
  unsigned long long size = 123456789;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(line, sizeof(line), "received %llu", size++));
    benchmark::ClobberMemory();
  }
}

void Ours_Mixed(benchmark::State& state) {
  char line[kLineSize];
  uint64_t size = 123456789;
  int piece = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FormatToBuffer(line, sizeof(line), "file %s: piece %d of %d, %Z done",
                                            kPath, ++piece, 4096, size++));
    benchmark::ClobberMemory();
  }
}

void Snprintf_Mixed(benchmark::State& state) {
  char line[kLineSize];
  unsigned long long size = 123456789;
  int piece = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(line, sizeof(line), "file %s: piece %d of %d, %llu done",
                                      kPath, ++piece, 4096, size++));
    benchmark::ClobberMemory();
  }
}

}  // namespace

BENCHMARK(Ours_Int);
BENCHMARK(Snprintf_Int);
BENCHMARK(Ours_String);
BENCHMARK(Snprintf_String);
BENCHMARK(Ours_Size);
BENCHMARK(Snprintf_Size);
BENCHMARK(Ours_Mixed);
BENCHMARK(Snprintf_Mixed);
