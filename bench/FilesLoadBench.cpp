// The start-up load of a folder's files table: the files database opened in
// preload mode 2 (checkpointed, then read-only through the read-ahead VFS)
// and every row read in page order by the direct reader, each path and image
// copied out as the loader does. On the fixture that bench/files-load-vs-sqlite3
// writes (the main file's path in QM_FILES_LOAD_FIXTURE). Wall time of one
// load per iteration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "fs/storage/SyncDb.h"
#include "fs/storage/SyncDbDirectFileIter.h"
#include "util/ByteVector.h"

namespace {

void BM_LoadFilesReadAhead(benchmark::State& state) {
  const char* fixture = std::getenv("QM_FILES_LOAD_FIXTURE");
  if (fixture == nullptr) {
    state.SkipWithError("QM_FILES_LOAD_FIXTURE names no fixture");
    return;
  }
  int64_t rows = 0;
  for (auto _ : state) {
    SyncDb db(fixture);
    if (!db.OpenFilesDb(nullptr, kDbPreloadReadAhead)) {
      state.SkipWithError("the files database does not open");
      return;
    }
    rows = 0;
    for (SyncDb::DirectFileIter it(db); !it.AtEnd(); it.Advance()) {
      ByteVector path = it.GetPath();
      ByteVector data = it.GetData();
      benchmark::DoNotOptimize(path.data());
      benchmark::DoNotOptimize(data.data());
      ++rows;
    }
    db.Close();
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_LoadFilesReadAhead)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
