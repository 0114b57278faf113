#include <benchmark/benchmark.h>

#include <vector>

#include "crypto/HMAC256.h"
#include "crypto/Sha1.h"
#include "crypto/Sha2.h"

namespace {

// A local Sha2 per short message, as discovery checks and secret handling use it.
void BM_Sha2ShortMessage(benchmark::State& state) {
  const unsigned char message[64] = {1};
  unsigned char digest[Sha2::kDigestSize];
  for (auto _ : state) {
    Sha2 sha2;
    sha2.Update(message, sizeof(message));
    benchmark::DoNotOptimize(sha2.Final(digest, sizeof(digest)));
  }
}
BENCHMARK(BM_Sha2ShortMessage);

template <typename Hash>
void BM_Throughput(benchmark::State& state) {
  std::vector<unsigned char> data(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[Hash::kDigestSize];
  Hash hash;
  for (auto _ : state) {
    hash.Reset();
    hash.Update(data.data(), data.size());
    benchmark::DoNotOptimize(hash.Final(digest, sizeof(digest)));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK_TEMPLATE(BM_Throughput, Sha1)->Arg(1 << 20);
BENCHMARK_TEMPLATE(BM_Throughput, Sha2)->Arg(1 << 20);

void BM_Hmac256ShortMessage(benchmark::State& state) {
  const ByteVector key("0123456789abcdef0123456789abcdef", 32);
  const unsigned char message[256] = {2};
  unsigned char mac[HMAC256::kDigestSize];
  for (auto _ : state) {
    HMAC256 hmac(key);
    hmac.Update(message, sizeof(message));
    benchmark::DoNotOptimize(hmac.Final(mac, sizeof(mac)));
  }
}
BENCHMARK(BM_Hmac256ShortMessage);

}  // namespace
