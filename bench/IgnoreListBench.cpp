// The default ignore list over a file of paths, one per line, named by
// QM_IGNORE_PATHS (bench/ignore-list-vs-grep makes one): paths matched per
// second of wall time, by one thread or several at once, each thread taking
// every path in turn; "matched" counts the ignored paths of one pass, and
// "cpu_ns_per_path" is the CPU time each thread spent on a path (averaged over
// the threads), which tells contention apart from a machine too busy to give
// every thread a core.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/SyncIgnoreList.h"

namespace {

struct Paths {
  std::string text;
  std::vector<std::string_view> lines;
};

const Paths& LoadPaths() {
  static const Paths paths = [] {
    Paths loaded;
    const char* file = std::getenv("QM_IGNORE_PATHS");
    if (file == nullptr) return loaded;
    std::ifstream in(file, std::ios::binary);
    loaded.text.assign(std::istreambuf_iterator<char>(in), {});
    size_t start = 0;
    while (start < loaded.text.size()) {
      size_t end = loaded.text.find('\n', start);
      if (end == std::string::npos) end = loaded.text.size();
      loaded.lines.emplace_back(loaded.text.data() + start, end - start);
      start = end + 1;
    }
    return loaded;
  }();
  return paths;
}

SyncIgnoreList& DefaultList() {
  static SyncIgnoreList* list = [] {
    auto* made = new SyncIgnoreList();
    made->SetIgnoreFile(true, "");
    return made;
  }();
  return *list;
}

double ThreadCpuNanoseconds() {
  struct timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e9 + static_cast<double>(now.tv_nsec);
}

void BM_DefaultIgnoreList(benchmark::State& state) {
  const Paths& paths = LoadPaths();
  if (paths.lines.empty()) {
    state.SkipWithError("QM_IGNORE_PATHS names no file of paths");
    return;
  }
  const SyncIgnoreList& list = DefaultList();
  int64_t matched = 0;
  const double cpuStart = ThreadCpuNanoseconds();
  for (auto _ : state) {
    matched = 0;
    for (const std::string_view path : paths.lines) matched += list.IsIgnored(path) ? 1 : 0;
    benchmark::DoNotOptimize(matched);
  }
  const int64_t processed = state.iterations() * static_cast<int64_t>(paths.lines.size());
  state.SetItemsProcessed(processed);
  state.counters["cpu_ns_per_path"] =
      benchmark::Counter((ThreadCpuNanoseconds() - cpuStart) / static_cast<double>(processed),
                         benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_DefaultIgnoreList)
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
