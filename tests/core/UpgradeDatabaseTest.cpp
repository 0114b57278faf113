#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/Upgrade.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SQLite.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/OsFile.h"
#include "support/BinaryRecordBuilder.h"
#include "support/FolderKeyWithPeer.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"

namespace {

std::string HexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

bool Exists(const std::string& path) {
  return OsFile::Exists(path.c_str());
}

// Opens the folder database at path, creates its tables (running the schema
// upgrades) and closes it again, as a folder's load does.
bool CreateTables(const std::string& path) {
  SyncDb db(path);
  db.OpenMainDb(nullptr, kDbPreloadNone);
  db.CreateTables(false);  // false: the files file is not open
  const bool created = !db.GetMainDb().HasError();
  db.Close();
  return created;
}

// The column names of table, one a line.
std::string Columns(const std::string& path, const std::string& table) {
  return RunSqlite3(path, "SELECT name FROM pragma_table_info('" + table + "')");
}

TEST(UpgradeDatabaseTest, MetaTablesTakeKeyAndValueColumns) {
  TempFolder folder;
  const std::string path = folder / "0123.db";
  RunSqlite3(path,
             "CREATE TABLE meta(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL);"
             "CREATE TABLE partial_meta(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL);"
             "INSERT INTO meta VALUES(X'01', X'02');");
  ASSERT_TRUE(CreateTables(path));
  EXPECT_EQ(Columns(path, "meta"), "key\nvalue\n");
  EXPECT_EQ(Columns(path, "partial_meta"), "key\nvalue\n");
  EXPECT_EQ(RunSqlite3(path, "SELECT hex(key), hex(value) FROM meta"), "01|02\n");
  EXPECT_EQ(Columns(path, "peer_id"), "key\nvalue\n");
}

TEST(UpgradeDatabaseTest, MetaRenamesRunEachAndReportTheFailingOnes) {
  TempFolder folder;
  const std::string path = folder / "0123.db";
  // meta already has the new names; partial_meta still the old ones.
  RunSqlite3(path,
             "CREATE TABLE meta(key BLOB, value BLOB);"
             "CREATE TABLE partial_meta(path BLOB, data BLOB);");
  LogCapture log(0xFFFFFFFFu);
  SQLite db(path);
  ASSERT_TRUE(db.Open());
  EXPECT_FALSE(Upgrade::UpgradeMetaTables(db));
  db.Close();
  EXPECT_TRUE(log.Contains("Upgrading tables 'meta' and 'partial_meta' for db " + path));
  EXPECT_TRUE(log.Contains("SQL `ALTER TABLE meta RENAME COLUMN hash to key` failed for db " +
                           path + ", error = 1"));
  EXPECT_TRUE(log.Contains("SQL `ALTER TABLE meta RENAME COLUMN data to value` failed"));
  EXPECT_FALSE(log.Contains("partial_meta RENAME COLUMN path to key` failed"));
  EXPECT_EQ(Columns(path, "partial_meta"), "key\nvalue\n");
}

TEST(UpgradeDatabaseTest, DeletedFiles2GainsOriginalPathAndRevision) {
  TempFolder folder;
  const std::string path = folder / "0123.db";
  RunSqlite3(path,
             "CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data "
             "BLOB NOT NULL) WITHOUT ROWID;"
             "INSERT INTO deleted_files2 VALUES('a/b', X'AA', X'BB');");
  ASSERT_TRUE(CreateTables(path));
  EXPECT_EQ(Columns(path, "deleted_files2"), "path\nhash\ndata\noriginal_path\nrevision\n");
  EXPECT_EQ(RunSqlite3(path,
                       "SELECT path, hex(hash), hex(data), quote(original_path), revision FROM "
                       "deleted_files2"),
            "a/b|AA|BB|''|-1\n");
  EXPECT_EQ(RunSqlite3(path,
                       "SELECT name FROM sqlite_master WHERE type='index' AND "
                       "tbl_name='deleted_files2'"),
            "original_path_idx\n");
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*) FROM sqlite_master WHERE name='tmp_deleted_files2'"),
            "0\n");

  // A current table is left alone.
  SQLite again(path);
  ASSERT_TRUE(again.Open());
  LogCapture log(0xFFFFFFFFu);
  EXPECT_TRUE(Upgrade::UpgradeDeletedFiles2(again));
  EXPECT_FALSE(log.Contains("Upgrading database deleted_files2"));
}

TEST(UpgradeDatabaseTest, DeletedFilesRowsWithLpathMoveAndTheTableGoes) {
  TempFolder folder;
  const std::string path = folder / "0123.db";
  const std::string withPath = "d5:lpath5:a/b/c4:sizei3ee";
  const std::string withoutPath = "d4:sizei3ee";
  RunSqlite3(path,
             "CREATE TABLE deleted_files(hash BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL);"
             "INSERT INTO deleted_files VALUES(X'01', X'" +
                 HexOf(withPath) + "'), (X'02', X'" + HexOf(withoutPath) + "'), (X'03', X'00FF');");
  ASSERT_TRUE(CreateTables(path));
  EXPECT_EQ(RunSqlite3(path,
                       "SELECT path, hex(hash), hex(data), quote(original_path), revision FROM "
                       "deleted_files2"),
            "a/b/c|01|" + HexOf(withPath) + "|''|-1\n");
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*) FROM sqlite_master WHERE name='deleted_files'"),
            "0\n");
  EXPECT_EQ(Columns(path, "deleted_files2"), "path\nhash\ndata\noriginal_path\nrevision\n");
}

// A folder whose files table holds older records, in the main file or the
// older separate file.
class FilesMoveTest : public ::testing::Test {
 protected:
  FilesMoveTest() {
    share_.peerIds = std::make_shared<PeerIDStorage>(
        MakeKeyWithPeerID(PeerID::FromBytes(std::string(20, 'o').data(), 20)));
    share_.pieces = std::make_shared<PiecesStorage>();
    share_.logTag = ByteVector("TAG", 3);
  }
  ~FilesMoveTest() override { Upgrade::SetRenameCallForTesting(nullptr); }

  // Rows: two sound entries, one with a path that is not UTF-8 and one whose
  // record has type 6.
  void WriteOldFiles(const std::string& path) {
    const std::string good1 = MakeEntryRecord("a", 2).UInt64(51, 7).Data();
    const std::string good2 = MakeEntryRecord("b.txt", 1).UInt64(6, 5).Bytes(45, "e").Data();
    const std::string badType = MakeEntryRecord("c", 6).Data();
    RunSqlite3(path,
               "CREATE TABLE IF NOT EXISTS files(path TEXT NOT NULL PRIMARY KEY, data BLOB);"
               "INSERT INTO files VALUES('a', X'" +
                   HexOf(good1) + "'), ('a/b.txt', X'" + HexOf(good2) +
                   "'), (CAST(X'FF61' AS TEXT), X'" + HexOf(good1) + "'), ('c', X'" +
                   HexOf(badType) + "');");
  }

  // Every row of the second file as path and entry; fails the test on a row
  // that is not a sound image.
  std::vector<std::string> MovedRows(SyncDb& db) {
    std::vector<std::string> rows;
    EXPECT_TRUE(db.OpenFilesDb(nullptr, kDbPreloadNone));
    SQLiteStatement select(db.GetFilesDb(), "SELECT path, data FROM files ORDER BY path");
    while (SQLiteRow row = select.Step()) {
      std::string path;
      ByteVector image;
      row.GetText(path).GetBlob(image);
      const uint8_t* data = image.data();
      const size_t length = image.size();
      SyncFileEntry entry;
      EXPECT_TRUE(SyncFileEntry::ConstructFromDb(
          entry, data, length, SyncFileEntry::ComputeDbCrc(data, length, path, '/'), share_))
          << path;
      rows.push_back(path + "=" + entry.GetName() + "/" + std::to_string(entry.GetType()) + "/" +
                     std::to_string(entry.GetInode()));
    }
    db.Close();
    return rows;
  }

  void ExpectMoved(SyncDb& db) {
    EXPECT_EQ(RunSqlite3(db.GetFilesDbPath(), ".schema"),
              "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT "
              "ROWID;\n");
    EXPECT_EQ(RunSqlite3(db.GetFilesDbPath(), "PRAGMA journal_mode"), "wal\n");
    EXPECT_EQ(MovedRows(db), (std::vector<std::string>{"a=a/2/7", "a/b.txt=b.txt/1/100"}));
  }

  TempFolder folder_;
  ShareContext share_;
  uint64_t counter_ = 100;
};

TEST_F(FilesMoveTest, TableOfTheMainFileMovesIntoTheSecondFile) {
  const std::string path = folder_ / "0a3bd.db";
  WriteOldFiles(path);
  ASSERT_TRUE(CreateTables(path));
  SyncDb db(path);
  LogCapture log(0xFFFFFFFFu);
  EXPECT_TRUE(Upgrade::UpgradeFilesDatabase(db, counter_, share_));
  EXPECT_EQ(db.GetFilesDbPath(), folder_ / "0a3bd.files2.db");
  EXPECT_FALSE(Exists(folder_ / "0a3bd.upgrade.db"));
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*) FROM sqlite_master WHERE name='files'"), "0\n");
  ExpectMoved(db);
  EXPECT_TRUE(
      log.Contains("FC[TAG]: Skipping entry \"c\" while upgrading database, unable to "
                   "parse : " +
                   std::string("31534645")));
  EXPECT_TRUE(log.Contains("while upgrading database, invalid unicode in path"));
  EXPECT_TRUE(log.Contains("FC[TAG]: Dropping old `files` table and vacuuming database"));
  EXPECT_TRUE(log.Contains("FC[TAG]: Successfully upgraded \"" + db.GetFilesDbPath() + "\""));
}

TEST_F(FilesMoveTest, OlderSeparateFileMovesAndIsDeleted) {
  const std::string path = folder_ / "0a3bd.db";
  WriteOldFiles(folder_ / "0a3bd.files.db");
  ASSERT_TRUE(CreateTables(path));
  SyncDb db(path);
  EXPECT_TRUE(Upgrade::UpgradeFilesDatabase(db, counter_, share_));
  EXPECT_FALSE(Exists(folder_ / "0a3bd.files.db"));
  ExpectMoved(db);
}

TEST_F(FilesMoveTest, NothingToMoveCreatesNothing) {
  ASSERT_TRUE(CreateTables(folder_ / "0123.db"));
  SyncDb db(folder_ / "0123.db");
  EXPECT_TRUE(Upgrade::UpgradeFilesDatabase(db, counter_, share_));
  EXPECT_FALSE(Exists(db.GetFilesDbPath()));
  EXPECT_FALSE(Exists(folder_ / "0123.upgrade.db"));
}

TEST_F(FilesMoveTest, FailedRenameKeepsTheOldTableForTheNextLoad) {
  const std::string path = folder_ / "0a3bd.db";
  WriteOldFiles(path);
  ASSERT_TRUE(CreateTables(path));
  SyncDb db(path);
  Upgrade::SetRenameCallForTesting([](const char*, const char*) {
    errno = EXDEV;
    return -1;
  });
  LogCapture log(0xFFFFFFFFu);
  EXPECT_FALSE(Upgrade::UpgradeFilesDatabase(db, counter_, share_));
  EXPECT_TRUE(log.Contains("FC[TAG]: Rename " + (folder_ / "0a3bd.upgrade.db") + " to " +
                           db.GetFilesDbPath() + " failed, error = 18"));
  EXPECT_FALSE(Exists(db.GetFilesDbPath()));
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*) FROM files"), "4\n");
  EXPECT_TRUE(Exists(folder_ / "0a3bd.upgrade.db"));  // the next attempt deletes it first

  Upgrade::SetRenameCallForTesting(nullptr);
  counter_ = 100;
  EXPECT_TRUE(Upgrade::UpgradeFilesDatabase(db, counter_, share_));
  ExpectMoved(db);
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*) FROM sqlite_master WHERE name='files'"), "0\n");
}

}  // namespace
