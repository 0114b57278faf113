#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SQLiteDbData.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/FolderLoadLines.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

constexpr const char* kReadDbLogTag = "FC[FAKE:0001]: ";

const std::vector<std::string>& kRestartLines = FolderLoadLines();

// The paths of a folder of count rows: a folder "dN" opens every hundred
// rows, and files fill it.
std::vector<std::string> MakeReadDbPaths(uint64_t count) {
  std::vector<std::string> paths;
  paths.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / 100);
    paths.push_back(i % 100 == 0 ? folder : folder + "/f" + std::to_string(i));
  }
  return paths;
}

std::string SqliteCount(const std::string& path, const std::string& where = "") {
  std::string count = RunSqlite3(path, "SELECT count(*) FROM files" + where);
  while (!count.empty() && count.back() == '\n') count.pop_back();
  return count;
}

// The lines carrying the folder's tag, without what comes before it.
std::vector<std::string> TaggedLines(const LogCapture& log) {
  std::vector<std::string> tagged;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(kReadDbLogTag);
    if (at != std::string::npos) tagged.push_back(line.substr(at + std::string(kReadDbLogTag).size()));
  }
  return tagged;
}

size_t CountStartingWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

// Each of expected starts a tagged line, in this order; the matching lines.
std::vector<std::string> ExpectInOrder(const std::vector<std::string>& lines,
                                       const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  size_t next = 0;
  for (const std::string& prefix : expected) {
    while (next < lines.size() && lines[next].rfind(prefix, 0) != 0) ++next;
    if (next == lines.size()) {
      ADD_FAILURE() << "missing, or out of order: \"" << prefix << "\"";
      return found;
    }
    found.push_back(lines[next++]);
  }
  return found;
}

// A folder database written from the source fake's tree, and a second fake
// (the same agents at the same owner indexes) that reads it as a restarted
// folder does, through ReadDB.
class ReadDbFolder {
 public:
  ReadDbFolder() { UpdateCachedClocks(); }

  std::string MainPath() const { return folder_ / "0123ABCD.1.db"; }
  std::string FilesPath() const { return SyncDb::GetFilesDbPath(MainPath()); }
  FakeFilesController& Source() { return source_; }
  FakeFilesController& Loader() { return loader_; }
  SyncFilesController& Controller() { return loader_.Controller(); }

  void AddPaths(const std::vector<std::string>& paths) {
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      SyncFileEntry* entry = path.find('/') == std::string::npos
                                 ? source_.AddFolder(path)
                                 : source_.AddFile(path, 1 + i % 5000, 1700000000 + i);
      ASSERT_NE(entry, nullptr) << path;
    }
  }
  // Every entry of the source tree as a row of a new database.
  void Save() {
    SyncDb db(MainPath());
    ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
    SQLiteStatement statement;
    SQLiteTransaction transaction(db.GetFilesDb());
    SyncFileEntry* root = &source_.Controller().GetTree().GetRoot();
    for (SyncFileEntry::d_iterator it(root); it.Current() != nullptr; it.Next()) {
      if (it.Current() == root) continue;
      ASSERT_TRUE(db.SaveFile(*it.Current(), statement)) << it.Current()->GetRelativePath();
    }
  }
  void Sql(const std::string& sql) { RunSqlite3(FilesPath(), sql); }

  // ReadDB into a fresh tree, with the loader's storages on the database as
  // the database's set-up leaves them.
  void Read() {
    SyncFilesController& controller = loader_.Controller();
    controller.database = std::make_unique<SyncDb>(MainPath());
    ShareContext& share = loader_.Share();
    share.peerIds->SetDb(controller.database.get());
    share.acls->SetDb(controller.database.get());
    share.pieces->SetDb(controller.database.get());
    share.conversionTables->SetDb(controller.database.get());
    controller.ReadDB(tree_, errors_);
  }

  SyncFileEntryTree& Tree() { return tree_; }
  std::list<SyncFileEntry*>& Errors() { return errors_; }
  // An entry of its own stands at path, not a stub.
  bool Loaded(const std::string& path) {
    const SyncFileEntry* entry = tree_.FindEntry(&tree_.GetRoot(), path);
    return entry != nullptr && !SyncFileEntryTree::IsStub(*entry);
  }
  size_t CountLoaded(const std::vector<std::string>& paths) {
    return static_cast<size_t>(
        std::count_if(paths.begin(), paths.end(), [&](const std::string& p) { return Loaded(p); }));
  }
  // Entries in the tree below the root, stubs included.
  size_t CountNodes() {
    size_t nodes = 0;
    for (SyncFileEntry::d_iterator it(&tree_.GetRoot()); it.Current() != nullptr; it.Next()) {
      nodes += it.Current() != &tree_.GetRoot() ? 1 : 0;
    }
    return nodes;
  }

 private:
  TempFolder folder_;
  FakeFilesController source_;
  FakeFilesController loader_;
  SyncFileEntryTree tree_{loader_.Controller().GetSharePtr(), loader_.Controller().settings, '/'};
  std::list<SyncFileEntry*> errors_;
};

std::string RowCrcTool() {
  return SourceDir() + "/tools/files-row-crc.py";
}

// The checksum script agrees with xz's own CRC-64 on the standard check
// input before it is trusted with the rows.
TEST(SyncFilesControllerReadDbTest, RowChecksumScriptAgreesWithXz) {
  TempFolder folder;
  const std::string input = folder.Write("check", "123456789");
  const ToolResult ours = RunTool({"python3", RowCrcTool(), "crc", input});
  ASSERT_EQ(ours.exitCode, 0);
  EXPECT_EQ(ours.output, "995dc9bbdf1939fa\n");
  std::string listed;
  ASSERT_EQ(RunCommand("xz --check=crc64 -c " + input + " > " + input +
                           ".xz && xz --robot "
                           "--list -vv " +
                           input + ".xz | awk '$1 == \"block\" {print $11}'",
                       &listed),
            0);
  EXPECT_EQ(listed, ours.output);
}

// A restart reads every row, in the order of the log lines a folder's start
// shows, with the count sqlite3 gives; the tree is the one that was saved,
// down to its tree hash, whatever the preload mode.
TEST(SyncFilesControllerReadDbTest, RestartLoadsEveryRowAndLogsInOrder) {
  for (const char* mode : {"0", "1", "2"}) {
    SCOPED_TRACE(mode);
    ReadDbFolder folder;
    const std::vector<std::string> paths = MakeReadDbPaths(2500);
    folder.AddPaths(paths);
    // Hashed before the save, as a running folder's entries are: the rows
    // carry their own hashes.
    std::string sourceHash;
    FormatString(sourceHash, "%B", &folder.Source().Controller().GetTree().CalcEntryTreeHash(true));
    folder.Save();
    const std::string total = SqliteCount(folder.FilesPath());
    const ToolResult rows = RunTool({"python3", RowCrcTool(), "check", folder.FilesPath()});
    EXPECT_EQ(rows.exitCode, 0);
    EXPECT_EQ(rows.output, "rows 2500 bad 0\n");
    folder.Loader().Set(TransferSettings::kDbPreloadOnStartupMode, mode);

    LogCapture log(0xFFFFFFFFu);
    folder.Read();
    const std::vector<std::string> found = ExpectInOrder(TaggedLines(log), kRestartLines);
    ASSERT_EQ(found.size(), kRestartLines.size());
    EXPECT_EQ(found[2], std::string("start reading files from DB, preload_mode = ") + mode);
    EXPECT_EQ(found[3], "end reading files from DB, read " + total + " records");
    EXPECT_EQ(found[7], "loaded tree hash " + sourceHash);
    EXPECT_EQ(CountStartingWith(TaggedLines(log), "Failed to insert entry"), 0u);
    EXPECT_TRUE(folder.Controller().databaseLoaded);
    EXPECT_EQ(folder.CountLoaded(paths), paths.size());
    EXPECT_EQ(folder.Tree().GetEntryCount(), paths.size() + 1);
    EXPECT_EQ(folder.Controller().sizeCounters->TreeSize().GetFiles(),
              static_cast<int32_t>(paths.size()));
    // Nothing loaded is waiting to be saved again.
    size_t modified = 0;
    for (SyncFileEntry::d_iterator it(&folder.Tree().GetRoot()); it.Current() != nullptr;
         it.Next()) {
      modified += it.Current()->IsModified() ? 1 : 0;
    }
    EXPECT_EQ(modified, 0u);
    // Preloading served the read only: the database is writable again.
    SQLiteStatement statement;
    EXPECT_TRUE(folder.Controller().database->WriteFile(
        "new", ByteVector(std::string(100, 'x').data(), 100), statement));
  }
}

// Counts around the rings' capacity and far past it, where page order puts
// many files before their folders: every row stands in the tree on its own.
TEST(SyncFilesControllerReadDbTest, EveryRowLoads) {
  for (const uint64_t count : {0u, 1000u, 1001u, 100000u}) {
    SCOPED_TRACE(count);
    ReadDbFolder folder;
    const std::vector<std::string> paths = MakeReadDbPaths(count);
    folder.AddPaths(paths);
    folder.Save();
    LogCapture log(0xFFFFFFFFu);
    folder.Read();
    const std::vector<std::string> lines = TaggedLines(log);
    EXPECT_EQ(CountStartingWith(
                  lines, "end reading files from DB, read " + std::to_string(count) + " records"),
              1u);
    EXPECT_EQ(CountStartingWith(lines, "Failed to insert entry"), 0u);
    EXPECT_EQ(folder.CountLoaded(paths), count);
    EXPECT_EQ(folder.CountNodes(), count);
  }
}

// One byte of one row changed (outside its stored checksum) leaves out that
// row alone, logged once; the script finds the same row bad.
TEST(SyncFilesControllerReadDbTest, ChangedByteLeavesOutItsRow) {
  ReadDbFolder folder;
  const std::vector<std::string> paths = MakeReadDbPaths(1200);
  folder.AddPaths(paths);
  folder.Save();
  const std::string damaged = "d3/f345";
  // Byte 55 is the top byte of the size, 0 in every row here.
  folder.Sql(
      "UPDATE files SET data = CAST(substr(data, 1, 55) || x'7F' || substr(data, 57) AS "
      "BLOB) WHERE path = CAST('" +
      damaged + "' AS BLOB)");
  const ToolResult rows = RunTool({"python3", RowCrcTool(), "check", folder.FilesPath()});
  EXPECT_EQ(rows.exitCode, 1);
  EXPECT_EQ(rows.output, "bad " + damaged + "\nrows 1200 bad 1\n");
  const std::string total = SqliteCount(folder.FilesPath());

  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  const std::vector<std::string> lines = TaggedLines(log);
  EXPECT_EQ(CountStartingWith(lines, "failed to construct entry " + damaged), 1u);
  EXPECT_EQ(CountStartingWith(lines, "end reading files from DB, read " +
                                         std::to_string(std::stoul(total) - 1) + " records"),
            1u);
  EXPECT_FALSE(folder.Loaded(damaged));
  EXPECT_EQ(folder.CountLoaded(paths), paths.size() - 1);
}

// The row of a folder deleted: its files are read, held under a stub, then
// logged and removed with it; an entry with an error record among them does
// not stay in the caller's list. Every other row loads.
TEST(SyncFilesControllerReadDbTest, FilesOfAMissingFolderAreDropped) {
  ReadDbFolder folder;
  const std::vector<std::string> paths = MakeReadDbPaths(500);
  folder.AddPaths(paths);
  SyncFileEntry* withError = folder.Source().Find("d2/f250");
  SyncFileEntry* keptError = folder.Source().Find("d3/f350");
  for (SyncFileEntry* entry : {withError, keptError}) {
    ASSERT_TRUE(entry->AddFSError(1, -1));
    entry->SetPendingDiskOperation(true);
  }
  folder.Save();
  folder.Sql("DELETE FROM files WHERE path = CAST('d2' AS BLOB)");
  const std::string total = SqliteCount(folder.FilesPath());

  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  const std::vector<std::string> lines = TaggedLines(log);
  EXPECT_EQ(CountStartingWith(lines, "end reading files from DB, read " + total + " records"), 1u);
  EXPECT_EQ(CountStartingWith(lines, "Failed to insert entry"), 99u);
  for (const std::string& path : paths) {
    const bool inD2 = path.rfind("d2", 0) == 0;
    EXPECT_EQ(folder.Loaded(path), !inD2) << path;
  }
  EXPECT_EQ(folder.Tree().FindEntry(&folder.Tree().GetRoot(), "d2"), nullptr);
  EXPECT_EQ(folder.Tree().GetEntryCount(), paths.size() - 100 + 1);
  ASSERT_EQ(folder.Errors().size(), 1u);
  EXPECT_EQ(folder.Errors().front()->GetRelativePath(), "d3/f350");
}

// Where the rows of a files database lie, as the page reader finds them in
// the undamaged file: the paths on each page (the records of an index tree's
// interior pages too) and the links from parents to children.
struct FilesLayout {
  int64_t pageSize = 0;
  int64_t root = 0;
  std::map<int64_t, std::vector<std::string>> paths;
  std::multimap<int64_t, int64_t> children;

  explicit FilesLayout(const std::string& path) {
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(("file:" + path + "?immutable=1").c_str(), &db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr),
              SQLITE_OK);
    EXPECT_EQ(SQLiteDbData::Register(db, "files"), SQLITE_OK);
    Query(db, "PRAGMA page_size",
          [&](sqlite3_stmt* row) { pageSize = sqlite3_column_int64(row, 0); });
    Query(db, "SELECT rootpage FROM sqlite_schema WHERE name = 'files'",
          [&](sqlite3_stmt* row) { root = sqlite3_column_int64(row, 0); });
    Query(db, "SELECT pgno, value FROM sqlite_dbdata WHERE field = 0", [&](sqlite3_stmt* row) {
      const auto* bytes = static_cast<const char*>(sqlite3_column_blob(row, 1));
      paths[sqlite3_column_int64(row, 0)].emplace_back(bytes, sqlite3_column_bytes(row, 1));
    });
    Query(db, "SELECT pgno, child FROM sqlite_dbptr", [&](sqlite3_stmt* row) {
      children.emplace(sqlite3_column_int64(row, 0), sqlite3_column_int64(row, 1));
    });
    sqlite3_close(db);
  }

  // The paths whose rows can still be reached from the root when the lost
  // pages, and everything below them, cannot be read.
  std::set<std::string> Readable(const std::set<int64_t>& lost) const {
    std::set<std::string> readable;
    std::vector<int64_t> next{root};
    while (!next.empty()) {
      const int64_t page = next.back();
      next.pop_back();
      if (lost.count(page) != 0) continue;
      if (auto found = paths.find(page); found != paths.end()) {
        readable.insert(found->second.begin(), found->second.end());
      }
      for (auto [at, end] = children.equal_range(page); at != end; ++at) {
        next.push_back(at->second);
      }
    }
    return readable;
  }
  // The children of page, in the order of its cells, the right child last.
  std::vector<int64_t> ChildrenOf(int64_t page) const {
    std::vector<int64_t> found;
    for (auto [at, end] = children.equal_range(page); at != end; ++at) found.push_back(at->second);
    return found;
  }
  int64_t PageCount() const {
    int64_t last = root;
    for (const auto& link : children) last = std::max(last, link.second);
    return last;
  }

 private:
  static void Query(sqlite3* db, const char* sql, const std::function<void(sqlite3_stmt*)>& take) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &statement, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(statement) == SQLITE_ROW) take(statement);
    sqlite3_finalize(statement);
  }
};

// A files database of 3,000 rows damaged in one place, by a cut or by one bit:
// whatever the preload mode, the load takes every row the damage left
// readable (and none whose folder's row it took), and the folder's database
// is in error, so that the folder shows the database error.
TEST(SyncFilesControllerReadDbTest, DamagedFilesDatabaseLoadsWhatIsReadableAndReportsIt) {
  const std::vector<std::string> paths = MakePaths(3000);
  std::string intact;
  std::string filesName;
  std::optional<FilesLayout> layout;
  {
    ReadDbFolder folder;
    folder.AddPaths(paths);
    folder.Save();
    intact = ReadFileText(folder.FilesPath());
    layout.emplace(folder.FilesPath());
  }
  const int64_t pageSize = layout->pageSize;
  ASSERT_GT(pageSize, 0);
  const std::vector<int64_t> rootChildren = layout->ChildrenOf(layout->root);
  ASSERT_GE(rootChildren.size(), 2u) << "a tree of a few levels";
  ASSERT_EQ(layout->Readable({}).size(), paths.size());
  const int64_t pages = static_cast<int64_t>(intact.size()) / pageSize;
  ASSERT_GE(pages, layout->PageCount());
  auto start = [&](int64_t page) { return static_cast<size_t>((page - 1) * pageSize); };
  // A leaf in the middle of the file, and a child of the root whose page
  // number differs from another child's in its lowest bit only.
  int64_t leaf = 0;
  for (int64_t page = pages / 2; page <= pages && leaf == 0; ++page) {
    if (static_cast<uint8_t>(intact[start(page)]) == 10) leaf = page;
  }
  ASSERT_NE(leaf, 0);
  // A parent with a child (not its right child) whose page number differs
  // from a sibling's in its lowest bit only.
  int64_t twinParent = 0;
  size_t twinCell = 0;
  for (auto at = layout->children.begin(); at != layout->children.end() && twinParent == 0;
       at = layout->children.upper_bound(at->first)) {
    const std::vector<int64_t> siblings = layout->ChildrenOf(at->first);
    for (size_t cell = 0; cell + 1 < siblings.size() && twinParent == 0; ++cell) {
      if (std::find(siblings.begin(), siblings.end(), siblings[cell] ^ 1) != siblings.end()) {
        twinParent = at->first;
        twinCell = cell;
      }
    }
  }
  ASSERT_NE(twinParent, 0);
  const int64_t twin = layout->ChildrenOf(twinParent)[twinCell];
  // The offset of an interior page's cell, which starts with the child's
  // number.
  auto cellAt = [&](const std::string& image, int64_t page, size_t cell) {
    const size_t pointer = start(page) + 12 + 2 * cell;
    return start(page) +
           ((static_cast<uint8_t>(image[pointer]) << 8) | static_cast<uint8_t>(image[pointer + 1]));
  };
  // An older writer's header, or one of another program: no page count, so
  // that SQLite takes the file's size for the truth, as the reader does.
  auto withoutPageCount = [](std::string& image) { image.replace(28, 4, 4, '\0'); };
  auto after = [&](int64_t last) {
    std::set<int64_t> lost;
    for (int64_t page = last + 1; page <= pages; ++page) lost.insert(page);
    return lost;
  };
  std::set<int64_t> everything = after(0);
  struct Damage {
    std::string name;
    std::function<void(std::string&)> apply;
    std::set<int64_t> lost;
  };
  const std::vector<Damage> damages = {
      {"cut to its first half",
       [&](std::string& s) {
         withoutPageCount(s);
         s.resize(start(pages / 2 + 1));
       },
       after(pages / 2)},
      {"cut inside a page",
       [&](std::string& s) {
         withoutPageCount(s);
         s.resize(start(pages - 2) + 100);
       },
       after(pages - 3)},
      {"cut to the schema's page: the table's root lies past the end",
       [&](std::string& s) {
         withoutPageCount(s);
         s.resize(start(2));
       },
       everything},
      // SQLite itself refuses a file shorter than its header says.
      {"cut one page short of the header's count", [&](std::string& s) { s.resize(start(pages)); },
       everything},
      {"a leaf's kind unknown", [&](std::string& s) { s[start(leaf)] ^= 0x01; }, {leaf}},
      {"a leaf's cell count past its page",
       [&](std::string& s) { s[start(leaf) + 3] ^= 0x80; },
       {leaf}},
      {"the root's right child past the file",
       [&](std::string& s) { s[start(layout->root) + 8] ^= 0x80; },
       {rootChildren.back()}},
      {"a child of the root past the file",
       [&](std::string& s) { s[cellAt(s, layout->root, 0)] ^= 0x80; },
       {rootChildren.front()}},
      {"a child is its sibling",
       [&](std::string& s) { s[cellAt(s, twinParent, twinCell) + 3] ^= 0x01; },
       {twin}},
  };
  for (const Damage& damage : damages) {
    std::set<std::string> readable = layout->Readable(damage.lost);
    ASSERT_LT(readable.size(), paths.size()) << damage.name;
    // A file whose folder's row is lost goes with it.
    std::vector<std::string> expected;
    for (const std::string& path : paths) {
      const std::string folder = path.substr(0, path.find('/'));
      if (readable.count(path) != 0 && readable.count(folder) != 0) expected.push_back(path);
    }
    for (const char* mode : {"0", "1", "2"}) {
      SCOPED_TRACE(damage.name + ", preload mode " + mode);
      ReadDbFolder folder;
      {
        // The main file, as a save beside it leaves it.
        SyncDb db(folder.MainPath());
        ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
      }
      std::string image = intact;
      damage.apply(image);
      for (const char* suffix : {"-wal", "-shm"})
        std::remove((folder.FilesPath() + suffix).c_str());
      ASSERT_TRUE(WriteFileText(folder.FilesPath(), image));
      folder.Loader().Set(TransferSettings::kDbPreloadOnStartupMode, mode);
      folder.Read();
      SyncFilesController& controller = folder.Controller();
      ASSERT_NE(controller.database, nullptr);
      EXPECT_EQ(controller.database->HasError() & 0xFF, SQLITE_CORRUPT)
          << controller.database->GetErrorText();
      controller.initialized = true;
      {
        ScopedCoreLock lock;
        EXPECT_EQ(controller.GetStorageError(false), SE_FS_DATABASE_ERROR);
      }
      EXPECT_EQ(folder.CountLoaded(paths), expected.size());
      EXPECT_EQ(folder.CountNodes(), expected.size());
      for (const std::string& path : expected) {
        if (!folder.Loaded(path)) {
          ADD_FAILURE() << "not loaded: " << path;
          break;
        }
      }
    }
  }
}

// A database missing one of its two files: the lone one is set aside under a
// name of its own (logged), a fresh pair is made, the folder starts empty,
// and the old rows stay away at the next start too.
TEST(SyncFilesControllerReadDbTest, LoneDatabaseFileIsSetAside) {
  for (const bool keepMain : {true, false}) {
    SCOPED_TRACE(keepMain ? "main database alone" : "files database alone");
    ReadDbFolder folder;
    folder.AddPaths(MakeReadDbPaths(300));
    folder.Save();
    const std::string gone = keepMain ? folder.FilesPath() : folder.MainPath();
    const std::string lone = keepMain ? folder.MainPath() : folder.FilesPath();
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((gone + suffix).c_str());

    LogCapture log(0xFFFFFFFFu);
    folder.Read();
    const std::vector<std::string> lines = TaggedLines(log);
    const std::string told = "database " + lone + " has no " + gone + " beside it, set aside as ";
    ASSERT_EQ(CountStartingWith(lines, told), 1u);
    const std::string aside = [&] {
      for (const std::string& line : lines) {
        if (line.rfind(told, 0) == 0) return line.substr(told.size());
      }
      return std::string();
    }();
    EXPECT_EQ(aside.rfind(lone + ".orphaned-", 0), 0u) << aside;
    EXPECT_NE(PermissionBits(aside), -1);
    EXPECT_EQ(CountStartingWith(lines, "start reading"), 0u);
    EXPECT_TRUE(folder.Controller().databaseLoaded);
    EXPECT_EQ(folder.CountNodes(), 0u);
    folder.Controller().database.reset();
    EXPECT_EQ(SqliteCount(folder.FilesPath()), "0");
    if (!keepMain) {
      // The rows went aside whole.
      EXPECT_EQ(SqliteCount(aside), "300");
    }

    // The next start finds the fresh pair, and nothing of the old rows.
    LogCapture again(0xFFFFFFFFu);
    folder.Read();
    EXPECT_EQ(CountStartingWith(TaggedLines(again), "end reading files from DB, read 0 records"),
              1u);
  }
}

// A folder without database files starts empty and loaded, with a fresh
// database and none of the reading lines.
TEST(SyncFilesControllerReadDbTest, NewFolderStartsEmpty) {
  ReadDbFolder folder;
  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  EXPECT_TRUE(folder.Controller().databaseLoaded);
  EXPECT_EQ(CountStartingWith(TaggedLines(log), "start reading"), 0u);
  EXPECT_EQ(CountStartingWith(TaggedLines(log), "database "), 0u);
  folder.Controller().database.reset();
  EXPECT_EQ(RunSqlite3(folder.FilesPath(), ".schema"),
            "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT "
            "ROWID;\nCREATE TABLE files_state(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT "
            "NULL) WITHOUT ROWID;\n");
}

// The cut-off of the restart check is the moment stored with the entries
// (written here by sqlite3: seconds, then nanoseconds, little-endian), later
// as well as earlier than the file's last write. A database without one
// (written before it was stored, holding a value of another length, or the
// zero moment of a folder never scanned) falls back to the files file's last
// write before the load opened it.
TEST(SyncFilesControllerReadDbTest, TheRestartCheckTakesTheStoredMomentElseTheLastWrite) {
  const struct {
    const char* name;
    const char* sql;
    bool stored;
  } cases[] = {
      {"stored, 1234.000000056",
       "INSERT INTO files_state VALUES(CAST('disk_seen_at' AS BLOB), X'D20400000000000038000000')",
       true},
      {"no table", "DROP TABLE files_state", false},
      {"no row", "", false},
      {"a value of another length",
       "INSERT INTO files_state VALUES(CAST('disk_seen_at' AS BLOB), X'D204000000000000')", false},
      // What a save before any whole-folder scan stores: no moment.
      {"stored, nothing",
       "INSERT INTO files_state VALUES(CAST('disk_seen_at' AS BLOB), X'000000000000000000000000')",
       false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    ReadDbFolder folder;
    folder.AddPaths(MakeReadDbPaths(10));
    folder.Save();
    if (*test.sql != '\0') folder.Sql(test.sql);
    timespec lastWrite{-1, 0};
    for (const std::string& file : {folder.FilesPath(), folder.FilesPath() + "-wal"}) {
      struct stat status {};
      if (stat(file.c_str(), &status) != 0) continue;
      if (status.st_mtim.tv_sec > lastWrite.tv_sec ||
          (status.st_mtim.tv_sec == lastWrite.tv_sec &&
           status.st_mtim.tv_nsec > lastWrite.tv_nsec)) {
        lastWrite = status.st_mtim;
      }
    }
    ASSERT_GE(lastWrite.tv_sec, 0);
    folder.Read();
    const timespec cutOff = folder.Controller().GetEntriesSavedAt();
    if (test.stored) {
      EXPECT_EQ(cutOff.tv_sec, 1234);
      EXPECT_EQ(cutOff.tv_nsec, 56);
    } else {
      EXPECT_EQ(cutOff.tv_sec, lastWrite.tv_sec);
      EXPECT_EQ(cutOff.tv_nsec, lastWrite.tv_nsec);
    }
  }
}

// A stop before the rows are read: the two abort lines, and the folder is
// not marked loaded.
TEST(SyncFilesControllerReadDbTest, StopLeavesTheFolderNotLoaded) {
  ReadDbFolder folder;
  folder.AddPaths(MakeReadDbPaths(3000));
  folder.Save();
  folder.Controller().Stop();
  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  const std::vector<std::string> lines = TaggedLines(log);
  ExpectInOrder(lines, {"start reading files from DB", "db read aborted due to shutdown",
                        "waiting for unfinished jobs before aborting db load"});
  EXPECT_EQ(CountStartingWith(lines, "end reading files from DB"), 0u);
  EXPECT_EQ(CountStartingWith(lines, "updating tree hash"), 0u);
  EXPECT_FALSE(folder.Controller().databaseLoaded);
}

// What the load learns of the entries: the highest inode (and fresh distinct
// numbers above it for entries stored without one), the highest event id of
// this agent's own entries, the pending-disk-operation mark and the latest
// modification time.
TEST(SyncFilesControllerReadDbTest, LoadSetsTheControllerFigures) {
  ReadDbFolder folder;
  const std::vector<std::string> paths = MakeReadDbPaths(400);
  folder.AddPaths(paths);
  const std::vector<std::string> withoutInode = {"d0", "d1/f150", "d3/f399"};
  for (const std::string& path : withoutInode) folder.Source().Find(path)->SetInode(0);
  uint64_t maxInode = 0;
  for (const std::string& path : paths) {
    maxInode = std::max(maxInode, folder.Source().Find(path)->GetInode());
  }
  SyncFileEntry* own = folder.Source().Find("d2/f222");
  own->SetOwner(0);
  own->SetOTime(777);
  folder.Source().Find("d1/f111")->SetOTime(999);  // another agent's
  folder.Source().Find("d1/f112")->SetPendingDiskOperation(true);
  folder.Save();

  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  SyncFilesController& controller = folder.Controller();
  ExpectInOrder(TaggedLines(log), {"start fixing inodes in files tree", "end fixing inodes"});
  std::vector<uint64_t> fresh;
  for (const std::string& path : withoutInode) {
    fresh.push_back(folder.Tree().FindEntry(&folder.Tree().GetRoot(), path)->GetInode());
  }
  std::sort(fresh.begin(), fresh.end());
  EXPECT_GT(fresh[0], maxInode);
  EXPECT_TRUE(std::adjacent_find(fresh.begin(), fresh.end()) == fresh.end());
  EXPECT_EQ(controller.GetMaxInode(), fresh.back());
  EXPECT_EQ(controller.GetMaxOwnOtime(), 777u);
  EXPECT_TRUE(controller.HasPendingDiskOperations());
  EXPECT_EQ(controller.GetMaxSyncMTime(), 1700000000 + 399);
}

// A stored id of this agent that differs from the folder key's takes the
// key back, logged with the stored id first.
TEST(SyncFilesControllerReadDbTest, StoredPeerIdReplacesTheKeys) {
  ReadDbFolder folder;
  folder.AddPaths(MakeReadDbPaths(10));
  folder.Save();
  const PeerID stored = PeerID::FromBytes(std::string(20, 'C').data(), 20);
  {
    SyncDb db(folder.MainPath());
    ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
    auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    key->SetPeerID(stored);
    PeerIDStorage storage(key, &db);
    storage.Add(PeerID::FromBytes(std::string(20, 'B').data(), 20));
    ASSERT_TRUE(db.CommitKeyValueChanges());
  }
  const PeerID current = folder.Loader().Share().key->GetPeerIDOrEmpty();
  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  EXPECT_EQ(CountStartingWith(TaggedLines(log), "global peerid has changed, " + stored.ToHex() +
                                                    " != " + current.ToHex() +
                                                    ", reassigning shares peerid to an old value"),
            1u);
  EXPECT_EQ(folder.Loader().Share().key->GetPeerIDOrEmpty(), stored);
}

// An ignore list changed while the folder was down is applied to the
// entries as they load: a file it now names is ignored, one it no longer
// names is not.
TEST(SyncFilesControllerReadDbTest, ChangedIgnoreListAppliesToLoadedEntries) {
  SyncMessageThread::Instance().SetStopFlag(false);
  ReadDbFolder folder;
  FakeFilesController& source = folder.Source();
  source.Share().serviceFolderPath = source.Folder().Path() + "/.sync";
  mkdir(source.Share().serviceFolderPath.c_str(), 0755);
  source.Controller().InitTasks();
  source.Controller().InitIgnoreList();
  BencEntity config(BENC_DICT);
  source.Controller().WriteListsConfig(config.AsDict());
  ASSERT_TRUE(source.Controller().ignoreList.IsIgnored("d0/Thumbs.db"));
  folder.AddPaths(MakeReadDbPaths(200));
  source.AddFile("d0/Thumbs.db", 10, 1700000000)->SetIgnored(true);
  source.AddFile("d1/draft.tmp", 10, 1700000000);
  folder.Save();
  source.Folder().Write(".sync/IgnoreList", "*.tmp\n");

  FakeFilesController& loader = folder.Loader();
  loader.Share().serviceFolderPath = source.Share().serviceFolderPath;
  loader.Controller().InitTasks();
  loader.Controller().LoadIgnoreList(config.AsDict());
  ASSERT_TRUE(loader.Controller().ignoreList.IsChangedSinceLoad());
  folder.Read();
  SyncFileEntryTree& tree = folder.Tree();
  EXPECT_FALSE(tree.FindEntry(&tree.GetRoot(), "d0/Thumbs.db")->IsIgnored());
  EXPECT_TRUE(tree.FindEntry(&tree.GetRoot(), "d1/draft.tmp")->IsIgnored());
  EXPECT_FALSE(tree.FindEntry(&tree.GetRoot(), "d1/f150")->IsIgnored());
}

// A folder too large to keep every child in place while it fills is sorted
// once at the end: its children are all in their sorted part and found by
// name.
TEST(SyncFilesControllerReadDbTest, LargeFolderIsSortedAtTheEnd) {
  ReadDbFolder folder;
  std::vector<std::string> paths = {"big"};
  for (int i = 0; i < 1500; ++i) paths.push_back("big/f" + std::to_string(i));
  folder.AddPaths(paths);
  folder.Save();
  LogCapture log(0xFFFFFFFFu);
  folder.Read();
  ExpectInOrder(TaggedLines(log), {"end reading deleted_files from DB", "start sorting files",
                                   "end sorting files", "updating tree hash"});
  const SyncFileEntry* big = folder.Tree().FindEntry(&folder.Tree().GetRoot(), "big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->GetChildren().AppendedCount(), 0u);
  EXPECT_EQ(big->GetChildren().SortedCount(), 1500u);
  EXPECT_EQ(folder.CountLoaded(paths), paths.size());
}

}  // namespace
