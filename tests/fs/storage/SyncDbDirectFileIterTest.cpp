#include "fs/storage/SyncDbDirectFileIter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/storage/SQLiteTransaction.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"

namespace {

using Rows = std::multiset<std::pair<std::string, std::string>>;

std::string Text(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

// Data of size bytes that differ from row to row.
std::string Data(size_t size, int seed) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + seed * 7) & 0xFF);
  return data;
}

Rows ReadDirect(SQLite& connection, std::vector<int64_t>* order = nullptr) {
  Rows rows;
  for (SyncDb::DirectFileIter it(connection); !it.AtEnd(); it.Advance()) {
    rows.emplace(Text(it.GetPath()), Text(it.GetData()));
    if (order != nullptr) order->push_back(static_cast<int64_t>(rows.size()));
  }
  return rows;
}

class SyncDbDirectFileIterTest : public ::testing::Test {
 protected:
  std::string MainPath() const { return folder_ / "0123ABCD.42.db"; }

  // Writes rows through the folder database as a save does.
  void WriteRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    SyncDb db(MainPath());
    ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
    SQLiteStatement statement;
    SQLiteTransaction transaction(db.GetFilesDb());
    for (const auto& [path, data] : rows) {
      ASSERT_TRUE(db.WriteFile(path, Bytes(data), statement));
    }
  }

  TempFolder folder_;
};

// A load in each mode reads every file row the table holds, in page order,
// and leaves out records whose image is not longer than its 88-byte header.
TEST_F(SyncDbDirectFileIterTest, ReadsTheTablesFileRowsInEveryMode) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (int i = 0; i < 3000; ++i) {
    rows.emplace_back("folder" + std::to_string(i % 41) + "/file-" + std::to_string(i) + ".dat",
                      Data(200 + i % 201, i));
  }
  rows.emplace_back("big/one-megabyte", Data(1000000, 1));
  rows.emplace_back("short/88", Data(88, 2));
  rows.emplace_back("short/89", Data(89, 3));
  rows.emplace_back("short/empty", "");
  WriteRows(rows);
  const std::string files = SyncDb::GetFilesDbPath(MainPath());
  ASSERT_EQ(RunSqlite3(files, "SELECT count(*) FROM files;"), std::to_string(rows.size()) + "\n");

  Rows expected;
  for (const auto& row : rows) {
    if (row.second.size() > 88) expected.insert(row);
  }
  for (const DBPreloadOnStartupMode mode :
       {kDbPreloadNone, kDbPreloadWholeFile, kDbPreloadReadAhead}) {
    SyncDb db(MainPath());
    ASSERT_TRUE(db.Init(nullptr, mode)) << mode;
    Rows got;
    std::vector<std::string> paths;
    for (SyncDb::DirectFileIter it(db); !it.AtEnd(); it.Advance()) {
      got.emplace(Text(it.GetPath()), Text(it.GetData()));
      paths.push_back(Text(it.GetPath()));
    }
    EXPECT_EQ(db.HasError(), 0) << mode;
    EXPECT_EQ(got.size(), expected.size()) << mode;
    EXPECT_TRUE(got == expected) << mode;
    EXPECT_EQ(got.count({"short/89", Data(89, 3)}), 1u);
    // Page order is not path order on a table this size.
    EXPECT_FALSE(std::is_sorted(paths.begin(), paths.end())) << mode;
  }
}

TEST_F(SyncDbDirectFileIterTest, AnEmptyFilesDatabaseYieldsNothing) {
  WriteRows({});
  for (const DBPreloadOnStartupMode mode : {kDbPreloadNone, kDbPreloadReadAhead}) {
    SyncDb db(MainPath());
    ASSERT_TRUE(db.Init(nullptr, mode));
    EXPECT_TRUE(SyncDb::DirectFileIter(db).AtEnd()) << mode;
    EXPECT_EQ(db.HasError(), 0);
  }
  EXPECT_TRUE(SyncDb::DirectFileIter().AtEnd());
}

TEST_F(SyncDbDirectFileIterTest, WithoutTheReaderRegisteredNothingIsReadAndTheFailureLogged) {
  WriteRows({{"a", Data(100, 1)}});
  LogCapture log;
  SQLite connection(SyncDb::GetFilesDbPath(MainPath()));
  ASSERT_TRUE(connection.Open());
  EXPECT_TRUE(SyncDb::DirectFileIter(connection).AtEnd());
  EXPECT_TRUE(
      log.Contains("sqlite3_prepare_v2 failed for 'SELECT pgno, cell, field, value FROM "
                   "sqlite_dbdata' - DB error: 1 (no such table: sqlite_dbdata)"));
}

// Fields of one record that arrive in separate runs, in any order, are put
// together; a record with a third field before it was whole never is. The
// rows stand in for sqlite_dbdata in a table of that name.
TEST_F(SyncDbDirectFileIterTest, RecordsArePutTogetherAcrossRuns) {
  SQLite connection(folder_ / "fields.db");
  ASSERT_TRUE(connection.Open());
  ASSERT_TRUE(connection.Exec(
      "PRAGMA writable_schema=ON; CREATE TABLE sqlite_dbdata(pgno, cell, field, value);"));
  const std::string image(100, 'i');
  struct Field {
    int pgno;
    int cell;
    int field;
    std::string value;
  };
  const std::vector<Field> fields = {
      {1, 0, 0, "split"},
      {1, 1, 0, "short"},
      {1, 0, 1, image},                 // split: whole here
      {1, 1, 1, std::string(88, 's')},  // short: 88 bytes
      {2, 0, 1, image},
      {2, 0, 0, "data-first"},  // data, then path
      {2, 1, 0, "third"},
      {2, 1, 2, "x"},
      {2, 1, 1, image},  // never whole
      {3, 0, 0, "plain"},
      {3, 0, 1, image},
      {3, 0, 2, "extra"},  // whole before extra
      {4, 0, 1, image},
      {4, 1, 0, "lost"},  // path never comes
  };
  for (const Field& f : fields) {
    SQLiteStatement insert(connection, "INSERT INTO sqlite_dbdata VALUES(?, ?, ?, ?)");
    insert.BindInt(f.pgno).BindInt(f.cell).BindInt(f.field).BindBlob(f.value.data(),
                                                                     f.value.size());
    insert.StepAndReset();
  }
  ASSERT_FALSE(connection.HasError());
  LogCapture log;
  const Rows got = ReadDirect(connection);
  EXPECT_TRUE(got == (Rows{{"split", image}, {"data-first", image}, {"plain", image}}));
  EXPECT_FALSE(log.Contains("assert failed"));
}

}  // namespace
