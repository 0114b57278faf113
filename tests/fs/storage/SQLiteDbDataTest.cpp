/*
 * The tests compare two ways of reading the table files of an SQLite database: an ordinary query,
 * and the virtual tables sqlite_dbdata and sqlite_dbptr that SQLiteDbData::Register adds to a
 * connection. Database files are made with the sqlite3 command line tool, opened by OpenRegistered
 * and read by QueryRows and ReadDbData, whose rows must be equal as multisets. Later tests change
 * single places in a good file's bytes and check that lost rows come with a corruption error. One
 * test drives SQLitePageReader directly to see how much memory a cut record takes.
 */
#include "fs/storage/SQLiteDbData.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/storage/SQLitePageReader.h"
#include "fs/storage/SQLiteVFS.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

using Rows = std::multiset<std::pair<std::string, std::string>>;

// A WITHOUT ROWID table is stored as an index b-tree, with the whole record in the cell. That is
// why the damage tests below meet page kinds 2 (interior) and 10 (leaf) rather than the kinds of a
// rowid table.
constexpr const char* kFilesTable =
    "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID;";

// n rows of paths like a real tree's and data of 88 to 687 bytes.
std::string InsertRows(int count, const std::string& pathPad = "") {
  // Row i goes to folder i % 97, so rows 1 and 98 both land in folder001 and the inserts fall all
  // over the key range instead of only at its end. The data is random on each run, so the expected
  // rows have to be read from the file itself.
  return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i < " +
         std::to_string(count) + ") INSERT INTO files SELECT CAST(printf('folder%03d/" + pathPad +
         "file-%06d.txt', i % 97, i) AS BLOB), randomblob(88 + abs(random()) % 600) FROM n;";
}

// Rows whose data spills onto overflow chains, up to 1 MB.
constexpr const char* kLargeRows =
    "INSERT INTO files VALUES(CAST('big/1mb' AS BLOB), randomblob(1000000)),"
    "(CAST('big/300k' AS BLOB), randomblob(300000)), (CAST('big/5k' AS BLOB), randomblob(5000)),"
    "(CAST('big/edge' AS BLOB), randomblob(4000));";

// Opens the file for writing through the default VFS, or read-only and immutable through a named
// one, which must have been registered before. SQLITE_OPEN_URI is needed for the immutable
// parameter to be understood; with it SQLite takes the file as unchanging and does no locking. The
// caller closes the connection.
sqlite3* OpenRegistered(const std::string& path, const char* vfs) {
  sqlite3* db = nullptr;
  const std::string uri = "file:" + path + (vfs != nullptr ? "?immutable=1" : "");
  const int flags =
      SQLITE_OPEN_URI | (vfs != nullptr ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE);
  EXPECT_EQ(sqlite3_open_v2(uri.c_str(), &db, flags, vfs), SQLITE_OK) << path;
  // With extended codes a step can return SQLITE_CORRUPT_VTAB itself. Tests that only care about
  // the kind of error mask the code with 0xFF.
  sqlite3_extended_result_codes(db, 1);
  EXPECT_EQ(SQLiteDbData::Register(db, "files"), SQLITE_OK);
  return db;
}

std::string ColumnBytes(sqlite3_stmt* statement, int column) {
  // SQLite returns a null pointer for an empty blob, and a string must not be built from null, so
  // an empty literal takes its place with length 0.
  const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return std::string(bytes == nullptr ? "" : bytes, sqlite3_column_bytes(statement, column));
}

Rows QueryRows(sqlite3* db) {
  Rows rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT path, data FROM files", -1, &statement, nullptr),
            SQLITE_OK);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    rows.emplace(ColumnBytes(statement, 0), ColumnBytes(statement, 1));
  }
  sqlite3_finalize(statement);
  return rows;
}

// What a full read of sqlite_dbdata gave, with enough about its course to tell a clean end from a
// failure halfway. Rows read before a failure stay in rows.
struct DbDataResult {
  Rows rows;
  int code = SQLITE_OK;  // the last step's
  std::string message;   // SQLite's for a failure
  // Stays true while the page number doesn't go down from one cell to the next.
  bool ascendingPages = true;
  // Stays true while every cell gives exactly two fields, the path and the data.
  bool everyRecordWhole = true;
};

// The records of sqlite_dbdata put together by cell, as a direct load would.
DbDataResult ReadDbData(sqlite3* db) {
  DbDataResult result;
  sqlite3_stmt* statement = nullptr;
  result.code = sqlite3_prepare_v2(db, "SELECT pgno, cell, field, value FROM sqlite_dbdata", -1,
                                   &statement, nullptr);
  if (result.code != SQLITE_OK) {
    result.message = sqlite3_errmsg(db);
    return result;
  }
  // Page -1 means that no cell has been met yet, so finish does nothing on the first change of
  // cell or when the table gave no rows.
  std::pair<int64_t, int64_t> cell{-1, -1};
  std::vector<std::string> fields;
  auto finish = [&] {
    if (cell.first < 0) return;
    if (fields.size() == 2) {
      result.rows.emplace(fields[0], fields[1]);
    } else {
      result.everyRecordWhole = false;
    }
  };
  while ((result.code = sqlite3_step(statement)) == SQLITE_ROW) {
    const std::pair<int64_t, int64_t> at{sqlite3_column_int64(statement, 0),
                                         sqlite3_column_int64(statement, 1)};
    const int64_t field = sqlite3_column_int64(statement, 2);
    // Each row of sqlite_dbdata is a single field, so a record is complete only when the next cell
    // begins. For rows (7, 0, 0), (7, 0, 1) and (7, 1, 0) as page, cell and field, the third one
    // stores the record of cell 0 and starts collecting cell 1.
    if (at != cell) {
      finish();
      if (at.first < cell.first) result.ascendingPages = false;
      cell = at;
      fields.clear();
    }
    // A negative field number, used for the rowid, is no column of the record. Counting it would
    // give the rows of a rowid table three fields.
    if (field >= 0) fields.push_back(ColumnBytes(statement, 3));
  }
  // No further cell follows the last one, so its record is stored here.
  finish();
  // SQLITE_DONE is the normal end of a query and is turned into SQLITE_OK, so callers test for one
  // value. The message is read before the statement is finalized, while it still belongs to the
  // failed step.
  if (result.code == SQLITE_DONE) result.code = SQLITE_OK;
  if (result.code != SQLITE_OK) result.message = sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  return result;
}

struct Case {
  // Also becomes the last part of the test's name, so it may hold only letters, digits and
  // underscores.
  const char* name;
  int pageSize;
  bool reserve32;
  std::string setup;  // after the page size, before anything else
  std::string fill;
};

class SQLiteDbDataCasesTest : public ::testing::TestWithParam<Case> {};

// The records read from the pages are exactly the table's rows, whatever the
// page size, reserved bytes, overflow, free pages or vacuum history, through
// the default VFS and through the read-ahead VFS.
TEST_P(SQLiteDbDataCasesTest, RecordsEqualTheTablesRows) {
  const Case& c = GetParam();
  TempFolder folder;
  const std::string path = folder / "f.files2.db";
  std::vector<std::string> arguments{"sqlite3", path};
  // The reserved bytes and the page size are fixed once the first page is written, so both are set
  // before any table is created. The tool runs its arguments in order.
  if (c.reserve32) arguments.push_back(".filectrl reserve_bytes 32");
  arguments.push_back("PRAGMA page_size=" + std::to_string(c.pageSize) + ";" + c.setup + c.fill);
  ASSERT_EQ(RunTool(arguments).exitCode, 0);
  if (c.reserve32) {
    // Byte 20 of the database header is the number of bytes reserved at the end of each page. The
    // check makes sure that the case really tests such a file.
    EXPECT_EQ(ReadFileText(path)[20], 32);
  }
  EXPECT_EQ(RunSqlite3(path, "PRAGMA page_size;"), std::to_string(c.pageSize) + "\n");

  // The read-ahead VFS must be registered before a connection can name it.
  ASSERT_EQ(SQLiteVFS::Init(), SQLITE_OK_LOAD_PERMANENTLY);
  // The cast gives both elements of the braced list the same type; a bare nullptr would leave the
  // list's type undecided.
  for (const char* vfs : {static_cast<const char*>(nullptr), SQLiteVFS::kReadAheadName}) {
    sqlite3* db = OpenRegistered(path, vfs);
    // Both reads use the same connection, so they see the file through the same VFS.
    const Rows expected = QueryRows(db);
    const DbDataResult got = ReadDbData(db);
    EXPECT_EQ(got.code, SQLITE_OK) << sqlite3_errmsg(db);
    EXPECT_TRUE(got.ascendingPages);
    EXPECT_TRUE(got.everyRecordWhole);
    EXPECT_EQ(got.rows.size(), expected.size()) << (vfs ? vfs : "default");
    EXPECT_TRUE(got.rows == expected) << (vfs ? vfs : "default");
    sqlite3_close(db);
  }
}

// A run of whole pages and rows here and there.
const std::string kDeleteMost =
    "DELETE FROM files WHERE path >= CAST('folder010' AS BLOB) AND path < CAST('folder060' AS "
    "BLOB);"
    "DELETE FROM files WHERE substr(path, -5, 1) IN ('0', '1', '2', '3', '5', '7', '8');"
    "DELETE FROM files WHERE path = CAST('big/300k' AS BLOB);";

// Auto-vacuum and the journal mode stand in the setup because auto-vacuum must be chosen before
// the first table exists. The write-ahead log is checkpointed at the end, since an immutable
// connection reads only the main file. For the long paths, an index cell on a 1024-byte page keeps
// at most (1024 - 12) * 64 / 255 - 23 = 230 bytes, so a path of over 900 bytes spills on interior
// pages too.
INSTANTIATE_TEST_SUITE_P(
    Databases, SQLiteDbDataCasesTest,
    ::testing::Values(
        Case{"Page512WithOverflow", 512, false, kFilesTable, InsertRows(2000) + kLargeRows},
        Case{"Page1024Reserved32", 1024, true, kFilesTable, InsertRows(2000) + kLargeRows},
        Case{"Page4096", 4096, false, kFilesTable, InsertRows(5000) + kLargeRows},
        Case{"Page65536", 65536, false, kFilesTable, InsertRows(5000) + kLargeRows},
        Case{"Page65536Reserved32", 65536, true, kFilesTable, InsertRows(3000)},
        Case{"ManyDeletedRows", 4096, false, kFilesTable,
             InsertRows(6000) + kLargeRows + kDeleteMost},
        Case{"AfterVacuum", 1024, false, kFilesTable,
             InsertRows(4000) + kLargeRows + kDeleteMost + "VACUUM;"},
        Case{"AutoVacuumFull", 1024, false, std::string("PRAGMA auto_vacuum=FULL;") + kFilesTable,
             InsertRows(4000) + kLargeRows + kDeleteMost},
        // Keys too long for an interior cell spill there too.
        Case{"LongPathsSpillInInteriorCells", 1024, false, kFilesTable,
             InsertRows(600, std::string(900, 'p') + "/")},
        Case{"RowidTable", 1024, false, "CREATE TABLE files(path BLOB, data BLOB);",
             InsertRows(2000) + kLargeRows},
        Case{"WriteAheadLogCheckpointed", 4096, false,
             std::string("PRAGMA journal_mode=WAL;") + kFilesTable,
             InsertRows(3000) + "PRAGMA wal_checkpoint(TRUNCATE);"}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(SQLiteDbDataTest, DeletedRowsLeaveFreePagesThatYieldNothing) {
  TempFolder folder;
  const std::string path = folder / "f.files2.db";
  RunSqlite3(path,
             std::string("PRAGMA page_size=1024;") + kFilesTable + InsertRows(3000) + kDeleteMost);
  // The test is only worth its name while the deletes leave free pages
  // holding old records.
  EXPECT_NE(RunSqlite3(path, "PRAGMA freelist_count;"), "0\n");
  sqlite3* db = OpenRegistered(path, nullptr);
  const DbDataResult got = ReadDbData(db);
  // Free pages are not linked from the table's tree. A reader that scanned the file page by page
  // would find their old records and give more rows than the query.
  EXPECT_TRUE(got.rows == QueryRows(db));
  sqlite3_close(db);
}

TEST(SQLiteDbDataTest, PointersAreTheTreesLinks) {
  TempFolder folder;
  const std::string path = folder / "f.files2.db";
  RunSqlite3(path, std::string("PRAGMA page_size=512;") + kFilesTable + InsertRows(3000));
  std::set<int64_t> expected;
  // The root is left out because no page of the tree points to it, and overflow pages because they
  // hang on cells and not on child links. What remains is every page that must appear as a child
  // exactly once.
  const std::string listed = RunSqlite3(
      path,
      "SELECT pageno FROM dbstat WHERE name='files' AND pagetype != 'overflow' AND path != '/';");
  // Each line ends with a newline, the last one included, so the loop ends when start reaches the
  // size. For "12\n40\n" it takes 12 at position 0 and 40 at position 3.
  for (size_t start = 0; start < listed.size();) {
    const size_t end = listed.find('\n', start);
    expected.insert(std::stoll(listed.substr(start, end - start)));
    start = end + 1;
  }
  // Deep enough to have interior pages below the root.
  ASSERT_GT(expected.size(), 300u);

  sqlite3* db = OpenRegistered(path, nullptr);
  sqlite3_stmt* statement = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT pgno, child FROM sqlite_dbptr", -1, &statement, nullptr),
            SQLITE_OK);
  std::set<int64_t> children;
  int64_t lastParent = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    EXPECT_GE(sqlite3_column_int64(statement, 0), lastParent);
    lastParent = sqlite3_column_int64(statement, 0);
    // A page reported a second time would be a tree with two ways to the same page, which the set
    // alone would hide.
    EXPECT_TRUE(children.insert(sqlite3_column_int64(statement, 1)).second);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  EXPECT_EQ(children, expected);
}

TEST(SQLiteDbDataTest, EmptyDatabasesYieldNoRows) {
  TempFolder folder;
  const std::string empty = folder.Write("empty.db", "");
  const std::string table = folder / "table.db";
  RunSqlite3(table, kFilesTable);
  const std::string other = folder / "other.db";
  RunSqlite3(other, "CREATE TABLE meta(key BLOB, value BLOB); INSERT INTO meta VALUES(1, 2);");
  // The three files are one of zero bytes, one whose table has no rows, and one without a table of
  // the registered name. In each of them there is nothing to read, and that is not an error.
  for (const std::string& path : {empty, table, other}) {
    sqlite3* db = OpenRegistered(path, nullptr);
    const DbDataResult got = ReadDbData(db);
    EXPECT_EQ(got.code, SQLITE_OK) << path;
    EXPECT_TRUE(got.rows.empty()) << path;
    sqlite3_close(db);
  }
}

// A fixture file with a few levels of pages and overflow chains, which each
// case damages in one place.
class DamagedDbTest : public ::testing::Test {
 protected:
  // Has to match the page size in SetUp's SQL, since the page offsets are worked out from it.
  static constexpr int kPageSize = 512;

  void SetUp() override {
    path_ = folder_ / "f.files2.db";
    RunSqlite3(path_,
               std::string("PRAGMA page_size=512;") + kFilesTable + InsertRows(1500) + kLargeRows);
    root_ = std::stoll(RunSqlite3(path_, "SELECT rootpage FROM sqlite_schema WHERE name='files';"));
    // The first page of a chain of more than five.
    overflow_ = std::stoll(RunSqlite3(
        path_,
        "SELECT pageno FROM dbstat WHERE name='files' AND path IN (SELECT substr(path, 1, "
        "length(path) - 6) || '000000' FROM dbstat WHERE name='files' AND path LIKE '%+000005') "
        "LIMIT 1;"));
    leaf_ = std::stoll(RunSqlite3(
        path_, "SELECT min(pageno) FROM dbstat WHERE name='files' AND pagetype='leaf';"));
    image_ = ReadFileText(path_);
    // Deep enough that the root has children to damage.
    ASSERT_EQ(image_[PageStart(root_)], 2);
    sqlite3* db = OpenRegistered(path_, nullptr);
    // Read from the intact file, as the measure for what each damaged one may still give.
    original_ = QueryRows(db);
    sqlite3_close(db);
  }

  // Writes the highest byte first, as SQLite stores its numbers: 258 becomes the bytes 0, 0, 1, 2.
  // Both helpers change bytes in place and need the image to reach past them.
  static void Put32(std::string& image, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[offset + i] = static_cast<char>(value >> (24 - 8 * i));
  }
  static void Put16(std::string& image, size_t offset, uint32_t value) {
    image[offset] = static_cast<char>(value >> 8);
    image[offset + 1] = static_cast<char>(value);
  }
  // Pages are numbered from 1, so page 3 starts at byte 1024.
  size_t PageStart(int64_t page) const { return (page - 1) * kPageSize; }

  TempFolder folder_;
  std::string path_;
  int64_t root_ = 0;
  int64_t overflow_ = 0;
  int64_t leaf_ = 0;
  std::string image_;
  Rows original_;
};

TEST_F(DamagedDbTest, DamageGivesFewerRowsOrAnErrorNeverACrashOrALoop) {
  // What a damaged file may still give.
  enum Expect {
    kFewerRealRows,  // the damaged part's rows are lost, the rest are read
    kRealRows,       // no row that is not in the table
    kAnything,       // garbage cells may read as records; the point is ending well
  };
  struct Damage {
    const char* name;
    std::function<void(std::string&)> apply;
    Expect expect;
  };
  const size_t root = PageStart(root_);
  const size_t leaf = PageStart(leaf_);
  const size_t overflow = PageStart(overflow_);
  // The cell pointers follow the page header, which is 12 bytes long on an interior page and 8 on
  // a leaf. The first pointer is an offset within the page: the bytes 0x01 and 0xF0 give 496, to
  // which the page's own start is added.
  auto firstCell = [](const std::string& s, size_t page, size_t header) {
    return page + ((uint8_t(s[page + header]) << 8) | uint8_t(s[page + header + 1]));
  };
  // On the root, offset 8 is the right child; on a leaf, offset 3 is the cell count and offset 8
  // the first cell pointer. An overflow page begins with the number of the next one, so a chain
  // can be cut or bent with its first four bytes. Links back to a page already visited are the
  // cases that could make a reader loop.
  const std::vector<Damage> damages = {
      {"root's right child is the root", [&](std::string& s) { Put32(s, root + 8, root_); },
       kFewerRealRows},
      {"root's right child is page 1", [&](std::string& s) { Put32(s, root + 8, 1); },
       kFewerRealRows},
      {"root's right child is past the file",
       [&](std::string& s) { Put32(s, root + 8, 0xFFFFFFF0); }, kFewerRealRows},
      {"root's first child is its right child",
       [&](std::string& s) { s.replace(firstCell(s, root, 12), 4, s.substr(root + 8, 4)); },
       kFewerRealRows},
      {"overflow chain loops on itself", [&](std::string& s) { Put32(s, overflow, overflow_); },
       kFewerRealRows},
      {"overflow chain ends early", [&](std::string& s) { Put32(s, overflow, 0); }, kFewerRealRows},
      {"leaf page kind unknown", [&](std::string& s) { s[leaf] = 7; }, kFewerRealRows},
      {"leaf becomes a table leaf", [&](std::string& s) { s[leaf] = 13; }, kFewerRealRows},
      {"file cut in half", [&](std::string& s) { s.resize(s.size() / 2); }, kRealRows},
      {"header's page count past the file", [&](std::string& s) { Put32(s, 28, 0x7FFFFFFF); },
       kRealRows},
      {"leaf claims 65535 cells", [&](std::string& s) { Put16(s, leaf + 3, 0xFFFF); }, kAnything},
      {"leaf cell pointer past the page", [&](std::string& s) { Put16(s, leaf + 8, 0xFFFF); },
       kAnything},
      {"leaf cell pointer into the header", [&](std::string& s) { Put16(s, leaf + 8, 2); },
       kAnything},
      {"root becomes a leaf", [&](std::string& s) { s[root] = 10; }, kAnything},
      {"leaf cell with a 9-byte payload size",
       [&](std::string& s) {
         // Every byte with its high bit set says that the number goes on, so eight of them stretch
         // it to nine bytes, the longest SQLite allows.
         for (int i = 0; i < 8; ++i) s[firstCell(s, leaf, 8) + i] = '\xFF';
       },
       kAnything},
  };
  for (const Damage& damage : damages) {
    // Each damage is done to a fresh copy of the intact image, so the cases don't add up. The
    // connection is opened after the write and closed before the next one, so no page cached from
    // an earlier case is used.
    std::string image = image_;
    damage.apply(image);
    ASSERT_TRUE(WriteFileText(path_, image));
    sqlite3* db = OpenRegistered(path_, nullptr);
    const DbDataResult got = ReadDbData(db);
    // SQLite itself may find the damage first.
    EXPECT_TRUE(got.code == SQLITE_OK || (got.code & 0xFF) == SQLITE_CORRUPT)
        << damage.name << ": " << got.code << " " << got.message;
    EXPECT_LE(got.rows.size(), original_.size()) << damage.name;
    if (damage.expect == kFewerRealRows) {
      EXPECT_LT(got.rows.size(), original_.size()) << damage.name;
    }
    // Rows are never lost in silence.
    if (got.rows.size() < original_.size()) {
      EXPECT_EQ(got.code & 0xFF, SQLITE_CORRUPT) << damage.name;
    }
    if (damage.expect != kAnything) {
      // The path is the primary key, so a real row is in the original exactly once, and an
      // invented one gives 0.
      for (const auto& row : got.rows) EXPECT_EQ(original_.count(row), 1u) << damage.name;
    }
    sqlite3_close(db);
  }
}

// A cell whose overflow chain ends early: the record's buffer holds what the
// chain gave, never the megabyte the cell claims, and the reader knows the
// file is damaged.
TEST_F(DamagedDbTest, ACutOverflowChainAllocatesOnlyWhatItRead) {
  sqlite3* db = OpenRegistered(path_, nullptr);
  int64_t leaf = 0;
  int64_t cell = -1;
  sqlite3_stmt* statement = nullptr;
  // Asks sqlite_dbdata itself for the page and cell of the largest row, because ReadCell takes the
  // same two numbers.
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "SELECT pgno, cell FROM sqlite_dbdata WHERE field = 0 AND value = "
                               "CAST('big/1mb' AS BLOB)",
                               -1, &statement, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  leaf = sqlite3_column_int64(statement, 0);
  cell = sqlite3_column_int64(statement, 1);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  char cellPath[16];
  // The cell's number is written as three hexadecimal digits, followed by the place in the chain
  // counted from 0. Cell 5 gives 005+000001, the second overflow page, which is appended to the
  // dbstat path of the cell's page.
  snprintf(cellPath, sizeof(cellPath), "%03llx+000001", static_cast<unsigned long long>(cell));
  const int64_t second = std::stoll(
      RunSqlite3(path_,
                 "SELECT pageno FROM dbstat WHERE name='files' AND path = (SELECT path FROM dbstat "
                 "WHERE name='files' AND pageno = " +
                     std::to_string(leaf) + ") || '" + cellPath + "';"));

  std::string image = image_;
  // Stands in for the file and refuses any read that doesn't lie wholly within the image. The
  // negative offset is ruled out before the cast, which would turn it into a huge number. The
  // image is captured by reference, so later changes to it are seen.
  auto readFrom = [&image](uint8_t* out, size_t size, int64_t offset) {
    if (offset < 0 || static_cast<size_t>(offset) + size > image.size()) return false;
    memcpy(out, image.data() + offset, size);
    return true;
  };
  // The cell, read from the image as it is now by a reader of its own.
  struct Read {
    bool read = false;
    bool damaged = false;
    SQLitePageReader::Record record;
  };
  auto readCell = [&] {
    Read got;
    // A new reader for each call starts without the pages or the damage mark of the one before.
    // The header is read first, then the page, then the cell.
    SQLitePageReader reader(readFrom, static_cast<int64_t>(image.size()));
    SQLitePageReader::Page page;
    EXPECT_TRUE(reader.ReadHeader());
    EXPECT_TRUE(reader.LoadPage(static_cast<uint32_t>(leaf), page));
    got.read = reader.ReadCell(page, static_cast<uint32_t>(cell), got.record);
    got.damaged = reader.IsDamaged();
    return got;
  };
  const Read intact = readCell();
  EXPECT_TRUE(intact.read);
  // The data alone is 1000000 bytes, and the path and the record's header come on top.
  EXPECT_GT(intact.record.spilled.size(), 1000000u);
  EXPECT_FALSE(intact.damaged);

  Put32(image, PageStart(second), 0);  // the chain ends at its second page
  const Read cut = readCell();
  EXPECT_FALSE(cut.read);
  EXPECT_TRUE(cut.record.fields.empty());
  // The capacity is checked and not the size, since it shows what was allocated. Two overflow
  // pages give 508 bytes each and the cell itself at most 102, together 1118, well below the limit
  // of 2048.
  EXPECT_LT(cut.record.spilled.capacity(), 4u * kPageSize);
  EXPECT_TRUE(cut.damaged);
}

TEST_F(DamagedDbTest, ADamagedHeaderFailsTheQuery) {
  sqlite3* db = OpenRegistered(path_, nullptr);
  // Read the schema before the header is damaged under SQLite, as a
  // connection that has been open a while would have.
  EXPECT_EQ(QueryRows(db).size(), original_.size());
  std::string image = image_;
  image[21] = 65;  // payload fractions are fixed at 64, 32, 32
  ASSERT_TRUE(WriteFileText(path_, image));
  const DbDataResult got = ReadDbData(db);
  // The exact extended code and message show that the reader of the pages refused the header, not
  // SQLite's own check of the file.
  EXPECT_EQ(got.code, SQLITE_CORRUPT_VTAB);
  EXPECT_EQ(got.message, "the database file's header is damaged");
  EXPECT_TRUE(got.rows.empty());
  sqlite3_close(db);
}

}  // namespace
