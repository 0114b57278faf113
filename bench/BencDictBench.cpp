// Dictionary insert and lookup against a std::map<std::string, int64_t> over
// the same keys: the dictionary is the agent's document model, so it must not
// fall far behind the plain map.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "util/BencEntity.h"

namespace {

// Keys shaped like those of state files and messages: a few fixed names and
// many numbered ones with shared prefixes, in random order.
std::vector<std::string> MakeKeys(size_t count) {
  static const char* const kFixed[] = {"peer_id", "name",  "version", "device", "path",
                                       "size",    "mtime", "hash",    "owner",  "last_seen"};
  static const char* const kPrefixes[] = {"folder_", "peer_", "file_",  "share_",
                                          "device_", "path_", "piece_", "last_seen_"};
  std::vector<std::string> keys;
  keys.reserve(count);
  for (size_t i = 0; i < count && i < std::size(kFixed); ++i) keys.emplace_back(kFixed[i]);
  for (size_t i = keys.size(); i < count; ++i) {
    keys.push_back(kPrefixes[i % std::size(kPrefixes)] + std::to_string(i));
  }
  std::mt19937 generator(12345);
  std::shuffle(keys.begin(), keys.end(), generator);
  return keys;
}

void BM_BencDictInsert(benchmark::State& state) {
  const std::vector<std::string> keys = MakeKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    BencEntity dict(BENC_DICT);
    int64_t value = 0;
    for (const std::string& key : keys) dict.InsertInt64(key.c_str(), value++);
    benchmark::DoNotOptimize(dict);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void BM_StdMapInsert(benchmark::State& state) {
  const std::vector<std::string> keys = MakeKeys(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::map<std::string, int64_t> map;
    int64_t value = 0;
    for (const std::string& key : keys) map.emplace(key, value++);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void BM_BencDictFind(benchmark::State& state) {
  const std::vector<std::string> keys = MakeKeys(static_cast<size_t>(state.range(0)));
  BencEntity dict(BENC_DICT);
  int64_t value = 0;
  for (const std::string& key : keys) dict.InsertInt64(key, value++);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& key : keys) sum += dict.AsDict().GetInt64(key.c_str(), 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

void BM_StdMapFind(benchmark::State& state) {
  const std::vector<std::string> keys = MakeKeys(static_cast<size_t>(state.range(0)));
  std::map<std::string, int64_t> map;
  int64_t value = 0;
  for (const std::string& key : keys) map.emplace(key, value++);
  for (auto _ : state) {
    int64_t sum = 0;
    for (const std::string& key : keys) {
      const auto found = map.find(key);
      sum += found != map.end() ? found->second : 0;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(keys.size()));
}

BENCHMARK(BM_BencDictInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapInsert)->Arg(1000)->Arg(100000);
BENCHMARK(BM_BencDictFind)->Arg(1000)->Arg(100000);
BENCHMARK(BM_StdMapFind)->Arg(1000)->Arg(100000);

}  // namespace
