// The move of a folder's files table of older records into its second
// database file, on a copy of the fixture that bench/files-upgrade-vs-sqlite3
// writes (the main file's path in QM_FILES_FIXTURE). Wall time of one move per
// iteration; the copy is made outside the timing.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "core/Upgrade.h"
#include "fs/ShareContext.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/OsFile.h"

namespace {

void BM_MoveFilesTable(benchmark::State& state) {
  const char* fixture = std::getenv("QM_FILES_FIXTURE");
  if (fixture == nullptr) {
    state.SkipWithError("QM_FILES_FIXTURE names no fixture");
    return;
  }
  const std::string work = std::string(fixture) + ".work";
  const std::string main = work + "/0a3bd.db";
  for (auto _ : state) {
    state.PauseTiming();
    OsFile::DeleteTree(work.c_str());
    OsFile::MakeDirectory(work.c_str(), 0700, true);
    if (!OsFile::CopyFile(fixture, main.c_str())) {
      state.SkipWithError("the fixture cannot be copied");
      return;
    }
    ShareContext share;
    share.peerIds = std::make_shared<PeerIDStorage>(nullptr);
    share.pieces = std::make_shared<PiecesStorage>();
    share.acls = std::make_shared<FSAclStorage>();
    SyncDb db(main);
    uint64_t counter = 1;
    state.ResumeTiming();
    if (!Upgrade::UpgradeFilesDatabase(db, counter, share)) {
      state.SkipWithError("the move failed");
      return;
    }
  }
  OsFile::DeleteTree(work.c_str());
}
BENCHMARK(BM_MoveFilesTable)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
