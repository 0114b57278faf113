#include <benchmark/benchmark.h>

#include "util/Random.h"
#include "util/posix/RandomSource.h"

namespace {

void BM_RandomUInt32(benchmark::State& state) {
  const uint32_t key[] = {1, 2, 3, 4};
  SeedRandomByArray(key, 4);
  for (auto _ : state) benchmark::DoNotOptimize(RandomUInt32());
}
BENCHMARK(BM_RandomUInt32)->Threads(1)->Threads(4);

void BM_RandomBytes(benchmark::State& state) {
  unsigned char bytes[32];
  for (auto _ : state) {
    RandomBytes(bytes, sizeof(bytes));
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_RandomBytes);

void BM_SecureRandomBytes(benchmark::State& state) {
  unsigned char bytes[32];
  for (auto _ : state) benchmark::DoNotOptimize(SecureRandomBytes(bytes, sizeof(bytes)));
}
BENCHMARK(BM_SecureRandomBytes);

}  // namespace
