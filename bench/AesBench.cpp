// AES-256 in the two modes the agent uses, on a stored secret's size (64
// bytes) and on 4 KiB and 64 KiB messages, against `openssl speed -evp` at
// the same sizes. Targets: 0.9x of openssl from 4 KiB up; 0.5x for 64 bytes,
// where every call also allocates its result and takes the object's kept
// context, which openssl's loop over one buffer and one context does not.
#include <benchmark/benchmark.h>
#include <stdio.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "BenchRatio.h"
#include "crypto/Aes.h"

namespace {

constexpr size_t kSizes[] = {64, 4096, 65536};

struct Mode {
  const char* name;
  const char* opensslName;
  bool cbc;
};
constexpr Mode kModes[] = {{"AES-256-CBC", "aes-256-cbc", true},
                           {"AES-256-ECB", "aes-256-ecb", false}};

Aes256& KeyedCipher() {
  static Aes256* const cipher = [] {
    auto* aes = new Aes256();
    unsigned char key[Aes256::kKeySize];
    for (size_t i = 0; i < sizeof(key); ++i) key[i] = static_cast<unsigned char>(i * 7 + 1);
    aes->SetKey(key);
    return aes;
  }();
  return *cipher;
}

ByteVector Encrypt(bool cbc, const unsigned char* data, size_t length) {
  return cbc ? KeyedCipher().EncryptCbc(data, length) : KeyedCipher().EncryptEcb(data, length);
}

void BM_AesEncrypt(benchmark::State& state) {
  const bool cbc = state.range(0) != 0;
  const std::string message(static_cast<size_t>(state.range(1)), 'm');
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  for (auto _ : state) {
    ByteVector out = Encrypt(cbc, data, message.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * message.size()));
}
BENCHMARK(BM_AesEncrypt)->ArgsProduct({{1, 0}, {64, 4096, 65536}});

// Bytes a second of one encryption call after another, by CPU time.
double OurRate(bool cbc, size_t length) {
  const std::string message(length, 'm');
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  const size_t calls = std::max<size_t>(1000, (size_t{32} << 20) / length);
  const double seconds = BenchRatio::Best(2, [&] {
    for (size_t i = 0; i < calls; ++i) {
      ByteVector out = Encrypt(cbc, data, length);
      benchmark::DoNotOptimize(out.data());
    }
  });
  return static_cast<double>(calls * length) / seconds;
}

// openssl's own figure in bytes a second (by its CPU time, as it reports by
// default), from its machine-readable "+F:" line; 0 when it cannot be run.
double OpensslRate(const Mode& mode, size_t length) {
  const std::string command = "openssl speed -mr -seconds 1 -bytes " + std::to_string(length) +
                              " -evp " + mode.opensslName + " 2>/dev/null";
  FILE* output = popen(command.c_str(), "r");
  if (output == nullptr) return 0;
  double rate = 0;
  char line[512];
  const std::string prefix = std::string(":") + mode.name + ":";
  while (fgets(line, sizeof(line), output) != nullptr) {
    const char* found = strstr(line, prefix.c_str());
    if (strncmp(line, "+F:", 3) == 0 && found != nullptr) {
      rate = strtod(found + prefix.size(), nullptr);
    }
  }
  return pclose(output) == 0 ? rate : 0;
}

void RunChecks(BenchRatio::Checks& checks) {
  for (const Mode& mode : kModes) {
    for (size_t length : kSizes) {
      const std::string name = std::string(mode.name) + " encrypt " + std::to_string(length);
      const BenchRatio::Rounds rounds = BenchRatio::InTurns(
          BenchRatio::kRounds, [&] { return OurRate(mode.cbc, length) / 1e6; },
          [&] { return OpensslRate(mode, length) / 1e6; });
      checks.Compare(name, rounds, "MB/s", length >= 4096 ? 0.9 : 0.5);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
