// A files query evaluated over every file of a generated tree of a million
// entries: {"operator":"AND","operands":[size > 1000, path LIKE ".*\.log"]}.
// The files come from QM_QUERY_FILES ("folder/name<TAB>size" a line, grouped
// by folder); the driver bench/entity-query-vs-python writes them and times
// python3 doing the same test over the same (path, size) pairs.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/FolderKey.h"
#include "core/entity-query/EntityQueryParse.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "core/entity-query/files/FilesQueryComparator.h"
#include "crypto/Secrets.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/BencJsonParser.h"

namespace {

constexpr const char* kQuery =
    "{\"operator\":\"AND\",\"operands\":["
    "{\"operator\":\">\",\"operands\":{\"column\":\"size\",\"value\":1000}},"
    "{\"operator\":\"LIKE\",\"operands\":{\"column\":\"path\",\"value\":\".*\\\\.log\"}}]}";

struct Folder {
  std::unique_ptr<SyncFileEntryTree> tree;
  std::vector<const SyncFileEntry*> files;
};

// The tree of the listed files, their folders made on the way.
Folder Load() {
  const char* list = std::getenv("QM_QUERY_FILES");
  if (list == nullptr) {
    fprintf(stderr, "QM_QUERY_FILES is not set\n");
    std::exit(2);
  }
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"), 2);
  Folder folder{std::make_unique<SyncFileEntryTree>(share, nullptr, '/'), {}};
  SyncFileEntryTree& tree = *folder.tree;
  SyncFileEntry record;
  record.SetState(SyncFileEntry::kStateCreated);
  SyncFileEntry* parent = nullptr;
  std::string parentName;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    const size_t slash = line.find('/');
    const size_t tab = line.find('\t');
    const std::string_view text(line);
    if (parent == nullptr || text.substr(0, slash) != parentName) {
      parentName = std::string(text.substr(0, slash));
      record.SetType(SyncFileEntry::kTypeFolder);
      record.SetSize(0);
      record.SetName(parentName);
      parent = SyncFileEntry::ConstructInTree(nullptr, record, *tree.GetAllocator());
      tree.AddEntry(&tree.GetRoot(), parent);
    }
    record.SetType(SyncFileEntry::kTypeFile);
    record.SetName(text.substr(slash + 1, tab - slash - 1));
    record.SetSize(std::strtoull(line.c_str() + tab + 1, nullptr, 10));
    SyncFileEntry* file = SyncFileEntry::ConstructInTree(nullptr, record, *tree.GetAllocator());
    tree.AddEntry(parent, file);
    folder.files.push_back(file);
  }
  return folder;
}

void BM_FilesQuery(benchmark::State& state) {
  static const Folder folder = Load();
  auto comparator = std::make_shared<FilesQueryComparator>(false);
  const auto query = EntityQuery::ParseOperation<SyncFileEntry, FilesQueryComparatorResult>(
      JsonToBenc(kQuery), comparator);
  if (!query || !query->IsValid()) {
    state.SkipWithError("the query does not build");
    return;
  }
  uint64_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    for (const SyncFileEntry* file : folder.files) matched += query->Evaluate(*file).IsMatch();
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["entries"] = static_cast<double>(folder.files.size());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * folder.files.size()));
}
BENCHMARK(BM_FilesQuery)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
