// A folder's start-up load through its files controller (ReadDB, preload
// mode 2): the id storages, then every row of the files table built into the
// tree's pool, then the derived values. The figure that counts is the row
// phase, from "start reading files from DB" to "end reading files from DB",
// timed from the log lines (counter files_ms, and the CPU time the process
// spent meanwhile, all threads together, files_cpu_ms); the iteration's own time is
// the whole ReadDB. On the fixture that bench/folder-load-vs-sqlite3 names
// (the main file's path in QM_FOLDER_LOAD_FIXTURE); a missing fixture is
// written first, QM_FOLDER_LOAD_ROWS rows (default 1,000,000) of a folder
// every thousand files.
//
// BM_SaveAll loads the same fixture into the controller's own tree, marks
// every entry modified and saves them all through the synchronous save the
// controller runs when it closes (SaveFiles(true, false)), timed from
// "saving DB synchronously..." to "saved <n> file entries" (counter
// save_ms). It works on a copy of the fixture ("save-copy" beside it): the
// rows it writes again would change the pages the load reads.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "logging/DebugOptions.h"
#include "logging/LogClass.h"

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<TransferSettings> MakeSettings() {
  static const std::shared_ptr<TransferSettings> root = [] {
    auto made = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*made);
    return made;
  }();
  return std::make_shared<TransferSettings>(root);
}

// A share whose owner 0 is this agent, with every storage the load reads.
std::shared_ptr<ShareContext> MakeShare(const std::shared_ptr<TransferSettings>& settings) {
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  share->key->SetPeerID(PeerID::FromBytes(std::string(20, 'A').data(), 20));
  share->peerIds = std::make_shared<PeerIDStorage>(share->key);
  share->acls = std::make_shared<FSAclStorage>();
  share->pieces = std::make_shared<PiecesStorage>();
  share->conversionTables = std::make_shared<ConversionTableStorage>();
  share->settings = settings;
  const std::string tag = "BENCH";
  share->logTag = ByteVector(tag.data(), tag.size());
  return share;
}

bool WriteFixture(const std::string& mainPath, uint64_t rows) {
  const std::shared_ptr<TransferSettings> settings = MakeSettings();
  const std::shared_ptr<ShareContext> share = MakeShare(settings);
  SyncDb db(mainPath);
  if (!db.Init(nullptr, kDbPreloadNone)) return false;
  share->peerIds->SetDb(&db);
  share->peerIds->Add(PeerID::FromBytes(std::string(20, 'B').data(), 20));
  if (!db.CommitKeyValueChanges()) return false;
  const ByteVector hash(std::string(20, 'h').data(), 20);
  SQLiteStatement statement;
  SQLiteTransaction transaction(db.GetFilesDb());
  for (uint64_t i = 0; i < rows; ++i) {
    const std::string folder = "folder" + std::to_string(i / 1000);
    const bool isFolder = i % 1000 == 0;
    const std::string path = isFolder ? folder : folder + "/file-" + std::to_string(i) + ".dat";
    const uint64_t size = 1 + i % 100000;
    SyncFileEntry entry = isFolder ? SyncFileEntry(*share, PathVector::FromString(path, '/'),
                                                   SyncFileEntry::kTypeFolder)
                                   : SyncFileEntry(*share, PathVector::FromString(path, '/'), hash,
                                                   static_cast<uint32_t>((size + 16383) / 16384),
                                                   size, SyncFileEntry::kTypeFile);
    entry.SetOwner(static_cast<uint32_t>(i % 2));
    entry.SetMTime(1700000000 + static_cast<int64_t>(i % 1000000));
    entry.SetOTime(i + 1);
    entry.SetInode(i + 1);
    if (!db.SaveFile(entry, statement)) return false;
  }
  return transaction.End();
}

// The CPU time of the whole process so far, every thread's together.
double ProcessCpuMs() {
  timespec spent = {};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) * 1000.0 + static_cast<double>(spent.tv_nsec) / 1e6;
}

void BM_ReadDB(benchmark::State& state) {
  const char* fixture = std::getenv("QM_FOLDER_LOAD_FIXTURE");
  if (fixture == nullptr) {
    state.SkipWithError("QM_FOLDER_LOAD_FIXTURE names no fixture");
    return;
  }
  const char* rowsText = std::getenv("QM_FOLDER_LOAD_ROWS");
  const uint64_t rows = rowsText != nullptr ? std::strtoull(rowsText, nullptr, 10) : 1000000;
  if (!OsFile::Exists(SyncDb::GetFilesDbPath(fixture).c_str()) && !WriteFixture(fixture, rows)) {
    state.SkipWithError("the fixture cannot be written");
    return;
  }
  DebugOptions::Create();
  DebugOptions::Get()->StoreLogMask(0xFFFFFFFFu);
  std::mutex mutex;
  Clock::time_point filesStart;
  Clock::time_point filesEnd;
  double cpuStart = 0;
  double cpuEnd = 0;
  LogClass::Instance().SetLineSink([&](std::string_view line) {
    const Clock::time_point now = Clock::now();
    const double cpu = ProcessCpuMs();
    std::lock_guard<std::mutex> lock(mutex);
    if (line.find("start reading files from DB") != std::string_view::npos) {
      filesStart = now;
      cpuStart = cpu;
    }
    if (line.find("end reading files from DB") != std::string_view::npos) {
      filesEnd = now;
      cpuEnd = cpu;
    }
  });
  double filesMs = 0;
  double filesCpuMs = 0;
  uint32_t loaded = 0;
  for (auto _ : state) {
    const std::shared_ptr<TransferSettings> settings = MakeSettings();
    SyncFilesController controller(settings, MakeShare(settings));
    ShareContext& share = controller.GetShare();
    controller.database = std::make_unique<SyncDb>(fixture);
    share.peerIds->SetDb(controller.database.get());
    share.acls->SetDb(controller.database.get());
    share.pieces->SetDb(controller.database.get());
    share.conversionTables->SetDb(controller.database.get());
    SyncFileEntryTree tree(controller.GetSharePtr(), settings, '/');
    std::list<SyncFileEntry*> errors;
    controller.ReadDB(tree, errors);
    loaded = tree.GetEntryCount() - 1;
    std::lock_guard<std::mutex> lock(mutex);
    filesMs = std::chrono::duration<double, std::milli>(filesEnd - filesStart).count();
    filesCpuMs = cpuEnd - cpuStart;
  }
  LogClass::Instance().SetLineSink(nullptr);
  state.counters["rows"] = static_cast<double>(loaded);
  state.counters["files_ms"] = filesMs;
  state.counters["files_cpu_ms"] = filesCpuMs;
}
BENCHMARK(BM_ReadDB)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Copies the fixture's two databases into "save-copy" beside them; the
// copy's main path, or "" when they cannot be copied.
std::string CopyFixture(const std::string& mainPath) {
  namespace fs = std::filesystem;
  const fs::path main(mainPath);
  const fs::path folder = main.parent_path() / "save-copy";
  std::error_code error;
  fs::create_directories(folder, error);
  const fs::path copy = folder / main.filename();
  for (const std::string& suffix : {std::string(), std::string("-wal")}) {
    for (const std::string& from : {mainPath, SyncDb::GetFilesDbPath(mainPath)}) {
      const fs::path source(from + suffix);
      const fs::path target = folder / (source.filename());
      fs::remove(target, error);
      if (fs::exists(source) &&
          !fs::copy_file(source, target, fs::copy_options::overwrite_existing, error)) {
        return std::string();
      }
    }
  }
  return copy.string();
}

void BM_SaveAll(benchmark::State& state) {
  const char* given = std::getenv("QM_FOLDER_LOAD_FIXTURE");
  if (given == nullptr || !OsFile::Exists(SyncDb::GetFilesDbPath(given).c_str())) {
    state.SkipWithError("QM_FOLDER_LOAD_FIXTURE names no written fixture");
    return;
  }
  const std::string fixture = CopyFixture(given);
  if (fixture.empty()) {
    state.SkipWithError("the fixture cannot be copied");
    return;
  }
  DebugOptions::Create();
  DebugOptions::Get()->StoreLogMask(0xFFFFFFFFu);
  std::mutex mutex;
  Clock::time_point saveStart;
  Clock::time_point saveEnd;
  std::string savedLine;
  LogClass::Instance().SetLineSink([&](std::string_view line) {
    const Clock::time_point now = Clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    if (line.find("saving DB synchronously...") != std::string_view::npos) saveStart = now;
    const size_t saved = line.find("saved ");
    if (saved != std::string_view::npos && line.find(" file entries") != std::string_view::npos) {
      saveEnd = now;
      savedLine = std::string(line.substr(saved));
    }
  });
  double saveMs = 0;
  uint64_t marked = 0;
  std::string label;
  for (auto _ : state) {
    state.PauseTiming();
    const std::shared_ptr<TransferSettings> settings = MakeSettings();
    SyncFilesController controller(settings, MakeShare(settings));
    ShareContext& share = controller.GetShare();
    controller.database = std::make_unique<SyncDb>(fixture);
    share.peerIds->SetDb(controller.database.get());
    share.acls->SetDb(controller.database.get());
    share.pieces->SetDb(controller.database.get());
    share.conversionTables->SetDb(controller.database.get());
    std::unique_ptr<SyncFileEntryTree> tree = controller.LendTreeForLoad();
    std::list<SyncFileEntry*> errors;
    controller.ReadDB(*tree, errors);
    if (!controller.CompleteInit(true, std::move(tree), false, false, errors)) {
      state.SkipWithError("the loaded tree was not taken");
      break;
    }
    marked = 0;
    SyncFileEntry* root = controller.GetRootEntry();
    for (SyncFileEntry::d_iterator it(root); it.Current() != nullptr; it.Next()) {
      if (it.Current() == root) continue;
      it.Current()->SetModified(true, true);
      ++marked;
    }
    state.ResumeTiming();
    controller.SaveFiles(true, false);
    state.PauseTiming();
    LogClass::Instance().Flush();
    std::lock_guard<std::mutex> lock(mutex);
    saveMs = std::chrono::duration<double, std::milli>(saveEnd - saveStart).count();
    // The destructor's own save, with nothing left to write, logs again.
    label = savedLine;
    state.ResumeTiming();
  }
  LogClass::Instance().SetLineSink(nullptr);
  state.SetLabel(label);
  state.counters["marked"] = static_cast<double>(marked);
  state.counters["save_ms"] = saveMs;
}
BENCHMARK(BM_SaveAll)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
