// A files query walked over a whole generated tree, as the files query task
// walks it: {"operator":"AND","operands":[path LIKE "\.log$", size > 1000]}
// with the 10,000 limit, over every entry in walk order. The entries come
// from QM_QUERY_PATHS ("path<TAB>size" a line, folders before what they
// hold); QM_QUERY_NO_SIZE=1 drops the size condition. The driver
// bench/files-query-vs-grep writes the list and times grep over the paths.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/FolderKey.h"
#include "core/entity-query/files/FilesQuery.h"
#include "crypto/Secrets.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "util/BencJsonParser.h"

namespace {

constexpr const char* kWithSize =
    "{\"operator\":\"AND\",\"operands\":["
    "{\"operator\":\"LIKE\",\"operands\":{\"column\":\"path\",\"value\":\"\\\\.log$\"}},"
    "{\"operator\":\">\",\"operands\":{\"column\":\"size\",\"value\":1000}}]}";
constexpr const char* kPathOnly =
    "{\"operator\":\"LIKE\",\"operands\":{\"column\":\"path\",\"value\":\"\\\\.log$\"}}";

std::unique_ptr<SyncFileEntryTree> Load() {
  const char* list = std::getenv("QM_QUERY_PATHS");
  if (list == nullptr) {
    fprintf(stderr, "QM_QUERY_PATHS is not set\n");
    std::exit(2);
  }
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"), 2);
  auto tree = std::make_unique<SyncFileEntryTree>(share, nullptr, '/');
  std::map<std::string, SyncFileEntry*, std::less<>> folders;
  SyncFileEntry record;
  record.SetState(SyncFileEntry::kStateCreated);
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    const std::string_view path = std::string_view(line).substr(0, tab);
    const bool folder = line.back() == 'd';
    const size_t slash = path.rfind('/');
    SyncFileEntry* parent = &tree->GetRoot();
    if (slash != std::string_view::npos) parent = folders.find(path.substr(0, slash))->second;
    record.SetType(folder ? SyncFileEntry::kTypeFolder : SyncFileEntry::kTypeFile);
    record.SetName(slash == std::string_view::npos ? path : path.substr(slash + 1));
    record.SetSize(folder ? 0 : std::strtoull(line.c_str() + tab + 1, nullptr, 10));
    SyncFileEntry* entry = SyncFileEntry::ConstructInTree(nullptr, record, *tree->GetAllocator());
    tree->AddEntry(parent, entry);
    if (folder) folders.emplace(std::string(path), entry);
  }
  return tree;
}

void BM_FilesQueryWalk(benchmark::State& state) {
  static const std::unique_ptr<SyncFileEntryTree> tree = Load();
  const char* noSize = std::getenv("QM_QUERY_NO_SIZE");
  const bool pathOnly = noSize != nullptr && std::string_view(noSize) == "1";
  uint64_t matched = 0;
  uint64_t visited = 0;
  for (auto _ : state) {
    FilesQuery query = FilesQuery::Create(nullptr, JsonToBenc(pathOnly ? kPathOnly : kWithSize),
                                          pathOnly ? ~uint64_t{0} : FilesQuery::kMaxResults, 0,
                                          false);
    if (!query.IsValid()) {
      state.SkipWithError("the query does not build");
      return;
    }
    matched = 0;
    visited = 0;
    // The size-free count is for checking against grep: no limit then.
    if (pathOnly) query.remaining = ~uint64_t{0};
    for (SyncFileEntry::d_iterator walk(&tree->GetRoot()); walk.Current() != nullptr;
         walk.Next()) {
      if (query.remaining == 0) break;
      if (walk.Current()->IsTreeRoot()) continue;
      ++visited;
      matched += query.Evaluate(*walk.Current()).IsMatch();
    }
  }
  state.counters["matched"] = static_cast<double>(matched);
  state.counters["visited"] = static_cast<double>(visited);
}
BENCHMARK(BM_FilesQueryWalk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
