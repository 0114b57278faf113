// A folder database's file rows against the sqlite3 command line, in one
// run: writing 100,000 rows (the paths of a real tree under /usr, 200 to 400
// bytes of data each) with SyncDb::WriteFile in one transaction, against
// sqlite3 reading the same rows as INSERTs between BEGIN and COMMIT into an
// empty database with the same pragmas (WAL, synchronous 2); and reading
// them back with SyncDb::FileIter against `sqlite3 <file> 'SELECT path, data
// FROM files'`, ours as a start loads (mode 2: the read-ahead VFS, read
// only). Both sides by the wall clock, best of three rounds, files
// in the page cache. Run by hand:
//   build/bench/bench/SyncDbBench --benchmark_filter=NONE
#include <fcntl.h>
#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/OsFile.h"

namespace {

constexpr size_t kRows = 100000;

struct Row {
  std::string path;
  ByteVector data;
};

std::vector<std::string>* gPaths = nullptr;

int CollectPath(const char* path, const struct stat*, int, struct FTW*) {
  if (gPaths->size() >= kRows) return 1;
  const std::string text(path);
  if (text.size() > 5) gPaths->push_back(text.substr(5));  // relative to /usr
  return 0;
}

std::vector<Row> MakeRows() {
  std::vector<std::string> paths;
  gPaths = &paths;
  nftw("/usr", CollectPath, 64, FTW_PHYS);
  // A tree smaller than the count is walked again under other roots.
  for (size_t i = 0; paths.size() < kRows; ++i) {
    paths.push_back("copy" + std::to_string(i / 1000) + "/" + paths[i]);
  }
  std::mt19937 random(7);
  std::vector<Row> rows;
  rows.reserve(kRows);
  for (std::string& path : paths) {
    ByteVector data;
    data.resize(200 + random() % 201);
    for (auto& byte : data) byte = static_cast<uint8_t>(random());
    rows.push_back(Row{std::move(path), std::move(data)});
  }
  return rows;
}

std::string Hex(const uint8_t* data, size_t size) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0xF];
  }
  return text;
}

void WriteScript(const std::vector<Row>& rows, const std::string& path) {
  FILE* file = fopen(path.c_str(), "w");
  fputs(
      "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=2;\nCREATE TABLE files(path BLOB NOT NULL "
      "PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;\nBEGIN;\n",
      file);
  for (const Row& row : rows) {
    fprintf(file, "INSERT OR REPLACE INTO files(path, data) VALUES(X'%s',X'%s');\n",
            Hex(reinterpret_cast<const uint8_t*>(row.path.data()), row.path.size()).c_str(),
            Hex(row.data.data(), row.data.size()).c_str());
  }
  fputs("COMMIT;\n", file);
  fclose(file);
}

// Runs sqlite3 with arguments, standard input from input (or none) and its
// output to /dev/null; whether it exited with 0.
bool RunSqlite3(const std::vector<std::string>& arguments, const std::string& input) {
  const pid_t child = fork();
  if (child == 0) {
    const int in = open(input.empty() ? "/dev/null" : input.c_str(), O_RDONLY);
    const int out = open("/dev/null", O_WRONLY);
    dup2(in, 0);
    dup2(out, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sqlite3"));
    for (const std::string& argument : arguments)
      argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execvp("sqlite3", argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void RemoveDb(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) OsFile::DeleteFile((path + suffix).c_str());
}

bool WriteOurs(const std::vector<Row>& rows, const std::string& mainPath) {
  RemoveDb(mainPath);
  RemoveDb(SyncDb::GetFilesDbPath(mainPath));
  SyncDb db(mainPath);
  if (!db.Init(nullptr, kDbPreloadNone)) return false;
  SQLiteStatement statement;
  SQLiteTransaction transaction(db.GetFilesDb());
  for (const Row& row : rows) {
    if (!db.WriteFile(row.path, row.data, statement)) return false;
  }
  statement = SQLiteStatement();
  return transaction.End();
}

size_t ReadOurs(const std::string& mainPath) {
  SyncDb db(mainPath);
  db.Init(nullptr, kDbPreloadReadAhead);
  size_t count = 0;
  ByteVector path;
  ByteVector data;
  for (auto rows = db.FileIter(); SQLiteRow row = rows.Next();) {
    row.GetBlob(path).GetBlob(data);
    ++count;
  }
  return count;
}

void RunChecks(BenchRatio::Checks& checks) {
  char folderTemplate[] = "/tmp/syncdb-bench-XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  const std::string ours = folder + "/0123ABCD.1.db";
  const std::string theirs = folder + "/reference.db";
  const std::string script = folder + "/rows.sql";
  const std::vector<Row> rows = MakeRows();
  WriteScript(rows, script);

  const auto rowsPerSecond = [](auto&& work) {
    return kRows / BenchRatio::Best(1, work, BenchRatio::WallSeconds);
  };
  bool written = true;
  bool referenced = true;
  const BenchRatio::Rounds writes = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] { return rowsPerSecond([&] { written = WriteOurs(rows, ours) && written; }); },
      [&] {
        return rowsPerSecond([&] {
          RemoveDb(theirs);
          referenced = RunSqlite3({theirs}, script) && referenced;
        });
      });
  if (!written || !referenced) {
    checks.Fail("write 100,000 file rows", "a side failed to write");
  } else {
    checks.Compare("write 100,000 file rows", writes, "rows/s", 1.0);
  }

  size_t read = kRows;
  const std::string filesPath = SyncDb::GetFilesDbPath(ours);
  const BenchRatio::Rounds reads = BenchRatio::InTurns(
      BenchRatio::kRounds,
      [&] {
        return rowsPerSecond([&] {
          const size_t count = ReadOurs(ours);
          if (count != kRows) read = count;
        });
      },
      [&] {
        return rowsPerSecond([&] { RunSqlite3({filesPath, "SELECT path, data FROM files"}, ""); });
      });
  if (read != kRows) {
    checks.Fail("read 100,000 file rows", "rows missing: " + std::to_string(read));
  } else {
    checks.Compare("read 100,000 rows (mode 2, FileIter)", reads, "rows/s", 1.0);
  }
  RemoveDb(ours);
  RemoveDb(filesPath);
  RemoveDb(theirs);
  OsFile::DeleteFile(script.c_str());
  OsFile::RemoveDirectory(folder.c_str());
}

void BM_WriteFileRows(benchmark::State& state) {
  const std::vector<Row> rows = MakeRows();
  char folderTemplate[] = "/tmp/syncdb-bench-XXXXXX";
  const std::string folder = mkdtemp(folderTemplate);
  for (auto _ : state) {
    if (!WriteOurs(rows, folder + "/0123ABCD.1.db")) state.SkipWithError("the write failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
  OsFile::DeleteTree(folder.c_str());
}
BENCHMARK(BM_WriteFileRows)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return BenchRatio::RunMain(argc, argv, RunChecks);
}
