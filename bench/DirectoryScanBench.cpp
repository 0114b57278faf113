// Listing and examining a tree of 100,000 files in 1,000 folders the way a
// folder scan does: each folder through the local enumerator, each entry
// through the local file information (type, size, modification time and
// identity read), folders walked into.
//
// Target: the walk takes no more than 1.25 times the CPU time of
// `find <tree> -printf '%p %s %T@ %i\n' > /dev/null` over the same
// page-cached tree, both measured in this run (best of several rounds).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchFile.h"
#include "BenchRatio.h"
#include "fs/DirectoryEnumImpl.h"
#include "fs/FileInfoImpl.h"
#include "fs/util/OsFile.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 100;

// The tree under TMPDIR (else /tmp), made once and removed at exit.
class BenchTree {
 public:
  BenchTree() {
    const char* folder = getenv("TMPDIR");
    root_ = std::string(folder != nullptr ? folder : "/tmp") + "/scan-bench-XXXXXX";
    if (mkdtemp(root_.data()) == nullptr) {
      root_.clear();
      return;
    }
    for (int f = 0; f < kFolders && !root_.empty(); ++f) {
      const std::string sub = root_ + "/folder" + std::to_string(f);
      if (mkdir(sub.c_str(), 0755) != 0) root_.clear();
      for (int i = 0; i < kFilesPerFolder && !root_.empty(); ++i) {
        const std::string path = sub + "/file" + std::to_string(i) + ".dat";
        const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (descriptor < 0) {
          root_.clear();
          break;
        }
        const std::string bytes(static_cast<size_t>(i % 17), 'x');
        if (write(descriptor, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
          root_.clear();
        close(descriptor);
      }
    }
  }
  ~BenchTree() {
    if (!root_.empty()) OsFile::DeleteTree(root_.c_str());
  }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

const BenchTree& Tree() {
  static const BenchTree tree;
  return tree;
}

struct Totals {
  uint64_t entries = 0;
  uint64_t bytes = 0;
  int64_t times = 0;
  uint64_t ids = 0;
};

void Walk(const std::string& folder, Totals& totals) {
  DirectoryEnumImpl listing(folder, 0);
  for (bool more = listing.IsActive() && !listing.GetError().IsError(); more;
       more = listing.MoveNext() && !listing.GetError().IsError()) {
    const FileInfoImpl info(folder, *static_cast<const dirent*>(listing.GetNativeEntry()));
    ++totals.entries;
    totals.bytes += static_cast<uint64_t>(info.GetSize());
    totals.times += info.GetMTime();
    totals.ids ^= info.GetFileId().id_low;
    if (info.IsDirectory()) Walk(info.GetPath(), totals);
  }
}

Totals WalkTree() {
  Totals totals;
  Walk(Tree().Root(), totals);
  return totals;
}

void BM_ScanTree(benchmark::State& state) {
  if (Tree().Root().empty()) {
    state.SkipWithError("cannot make the tree");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(WalkTree());
  state.SetItemsProcessed(state.iterations() * (kFolders * (kFilesPerFolder + 1)));
}
BENCHMARK(BM_ScanTree)->Unit(benchmark::kMillisecond);

void RunChecks(BenchRatio::Checks& checks) {
  if (Tree().Root().empty()) {
    checks.Fail("tree scan", "cannot make the tree");
    return;
  }
  const double entries = kFolders * (kFilesPerFolder + 1);
  // A first walk of each side puts the tree's metadata in the cache.
  if (WalkTree().entries != entries) {
    checks.Fail("tree scan", "the walk missed entries");
    return;
  }
  bool ran = true;
  const BenchRatio::Rounds rounds = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] { return entries / BenchRatio::Best(1, [] { benchmark::DoNotOptimize(WalkTree()); }); },
      [&] {
        const double seconds =
            BenchFile::ProgramCpuSeconds({"find", Tree().Root(), "-printf", "%p %s %T@ %i\n"});
        ran = seconds >= 0;
        return seconds > 0 ? entries / seconds : 0;
      });
  if (!ran) {
    checks.Fail("tree scan", "find did not run");
    return;
  }
  checks.Compare("tree scan vs find -printf", rounds, "entries/s", 1 / 1.25);
}

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
