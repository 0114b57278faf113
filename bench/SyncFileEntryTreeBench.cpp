// A folder's entry tree at a million entries: adding every path (in path
// order as a folder database loads them, and in random order), finding every
// file by its path text, what the pool takes per entry, and the SHA-256 tree
// hash computed in full and again after one file changed. The paths come
// from the files QM_TREE_PATHS (every folder and file, one a line, in path
// order) and QM_TREE_LOOKUPS (the file paths in random order); the driver
// bench/tree-vs-sqlite writes them and compares the figures with the sqlite3
// command line on the same files.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/FolderKey.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"

namespace {

std::vector<std::string> ReadLines(const char* variable) {
  std::vector<std::string> lines;
  const char* file = std::getenv(variable);
  if (file == nullptr) {
    fprintf(stderr, "%s is not set\n", variable);
    std::exit(2);
  }
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::vector<std::string>& Paths() {
  static const std::vector<std::string> paths = ReadLines("QM_TREE_PATHS");
  return paths;
}

const std::vector<std::string>& Lookups() {
  static const std::vector<std::string> lookups = ReadLines("QM_TREE_LOOKUPS");
  return lookups;
}

std::shared_ptr<ShareContext> Share(int32_t hashingAlgorithm) {
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"),
                                           hashingAlgorithm);
  return share;
}

// A record of the folder database: the entry's fields, its name and path.
void Describe(SyncFileEntry& record, const std::string& path) {
  const size_t slash = path.rfind('/');
  record.SetType(slash == std::string::npos ? SyncFileEntry::kTypeFolder
                                            : SyncFileEntry::kTypeFile);
  const std::string_view text(path);
  record.SetName(slash == std::string::npos ? text : text.substr(slash + 1));
}

// Paths in path order, as a folder database loads them: a folder comes just
// before what it holds, so the loader keeps the folder it is filling.
void AddInPathOrder(SyncFileEntryTree& tree, const std::vector<std::string>& paths) {
  SyncFileEntry record;
  record.SetState(SyncFileEntry::kStateCreated);
  SyncFileEntry* folder = nullptr;
  for (const std::string& path : paths) {
    Describe(record, path);
    SyncFileEntry* entry = SyncFileEntry::ConstructInTree(nullptr, record, *tree.GetAllocator());
    const bool isFolder = record.IsFolder();
    tree.AddEntry(isFolder ? &tree.GetRoot() : folder, entry);
    if (isFolder) folder = entry;
  }
}

// Paths in any order: each goes in at its path, folders not seen yet are
// made as stubs and filled in when their own record comes.
void AddAtPaths(SyncFileEntryTree& tree, const std::vector<std::string>& paths) {
  SyncFileEntry record;
  record.SetState(SyncFileEntry::kStateCreated);
  for (const std::string& path : paths) {
    Describe(record, path);
    record.GetRootDescriptor()->path = PathVector::FromString(path, '/');
    tree.InsertEntryCopy(record);
  }
}

std::unique_ptr<SyncFileEntryTree> NewTree() {
  return std::make_unique<SyncFileEntryTree>(Share(2), nullptr, '/');
}

void BM_TreeAddInPathOrder(benchmark::State& state) {
  const std::vector<std::string>& paths = Paths();
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = NewTree();
    state.ResumeTiming();
    AddInPathOrder(*tree, paths);
    state.PauseTiming();
    // The pool against what it holds: the records, their extra blocks and
    // one children-array slot each.
    uint64_t extraBytes = 0;
    uint64_t entries = 0;
    for (SyncFileEntry::d_iterator it(&tree->GetRoot()); it.Current() != nullptr; it.Next()) {
      extraBytes += tree->GetAllocator()->GetSize(it.Current()->GetExtraData());
      ++entries;
    }
    state.counters["entries"] = static_cast<double>(entries);
    state.counters["pool_bytes_per_entry"] =
        static_cast<double>(tree->GetAllocatedBytes()) / static_cast<double>(entries);
    state.counters["entry_bytes"] = sizeof(SyncFileEntry);
    state.counters["extra_bytes_per_entry"] =
        static_cast<double>(extraBytes) / static_cast<double>(entries);
    state.counters["slot_bytes"] = sizeof(SyncFileEntry*);
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_TreeAddInPathOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TreeAddInRandomOrder(benchmark::State& state) {
  std::vector<std::string> paths = Paths();
  std::shuffle(paths.begin(), paths.end(), std::mt19937_64(7));
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = NewTree();
    state.ResumeTiming();
    AddAtPaths(*tree, paths);
    state.PauseTiming();
    tree.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(paths.size()));
}
BENCHMARK(BM_TreeAddInRandomOrder)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TreeFindByPathText(benchmark::State& state) {
  auto tree = NewTree();
  AddInPathOrder(*tree, Paths());
  const std::vector<std::string>& lookups = Lookups();
  uint64_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (const std::string& path : lookups) {
      found += tree->FindEntryByPath(&tree->GetRoot(), path) != nullptr ? 1 : 0;
    }
  }
  state.counters["found"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lookups.size()));
}
BENCHMARK(BM_TreeFindByPathText)->Unit(benchmark::kMillisecond)->Iterations(3);

// Every entry's own hash and every children hash stale, as after a load.
void MarkAllStale(SyncFileEntryTree& tree) {
  for (SyncFileEntry::d_iterator it(&tree.GetRoot()); it.Current() != nullptr; it.Next()) {
    it.Current()->SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash, true);
    it.Current()->SetFlag(2, SyncFileEntry::kNeedToRecalcChildrenTreeHash, true);
  }
  tree.GetRoot().SetFlag(2, SyncFileEntry::kNeedToRecalcChildrenTreeHash, true);
}

// A full run makes one digest per entry (its own hash), one per folder with
// children (its contribution) and one per children array (root included).
uint64_t DigestsOfFullRun(SyncFileEntryTree& tree) {
  uint64_t digests = 1;
  for (SyncFileEntry::d_iterator it(&tree.GetRoot()); it.Current() != nullptr; it.Next()) {
    digests += it.Current()->GetChildren().IsEmpty() ? 1 : 3;
  }
  return digests;
}

void BM_TreeHashFull(benchmark::State& state) {
  auto tree = NewTree();
  AddInPathOrder(*tree, Paths());
  const uint64_t digests = DigestsOfFullRun(*tree);
  for (auto _ : state) {
    state.PauseTiming();
    MarkAllStale(*tree);
    state.ResumeTiming();
    benchmark::DoNotOptimize(tree->CalcEntryTreeHash(true).data());
  }
  state.counters["digests"] = static_cast<double>(digests);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(digests));
}
BENCHMARK(BM_TreeHashFull)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TreeHashAfterOneChange(benchmark::State& state) {
  auto tree = NewTree();
  AddInPathOrder(*tree, Paths());
  tree->CalcEntryTreeHash(true);
  const std::vector<std::string>& lookups = Lookups();
  size_t next = 0;
  for (auto _ : state) {
    state.PauseTiming();
    SyncFileEntry* file = tree->FindEntryByPath(&tree->GetRoot(), lookups[next++ % lookups.size()]);
    file->SetMTime(static_cast<int64_t>(next));
    state.ResumeTiming();
    benchmark::DoNotOptimize(tree->CalcEntryTreeHash(true).data());
  }
}
BENCHMARK(BM_TreeHashAfterOneChange)->Unit(benchmark::kMicrosecond)->Iterations(1000);

}  // namespace
