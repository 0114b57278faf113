#include "fs/storage/SyncDb.h"

#include <gtest/gtest.h>

#include <string>

#include "support/RunSqlite3.h"
#include "support/TempFolder.h"

namespace {

TEST(SyncDbTest, FilesDbPathDropsTrailingDotsAndDbLetters) {
  struct Case {
    const char* main;
    const char* files;
  };
  for (const Case& c :
       {Case{"/s/0a3bd.db", "/s/0a3.files2.db"}, Case{"/s/1234.db", "/s/1234.files2.db"},
        Case{"/s/ABCDEF.db", "/s/ABCDEF.files2.db"}, Case{"/s/sync", "/s/sync.files2.db"},
        Case{"db.", ".files2.db"}}) {
    EXPECT_EQ(SyncDb::GetFilesDbPath(c.main), c.files) << c.main;
  }
}

TEST(SyncDbTest, CreateTablesMakesTheCurrentSchema) {
  TempFolder folder;
  SyncDb db(folder / "0123.db");
  ASSERT_TRUE(db.CreateTables());
  ASSERT_TRUE(db.CreateTables());  // a second run finds everything there
  db.Close();
  std::string expected;
  for (const char* table : {"meta", "partial_meta", "peer_id", "fs_acl", "file_id", "pieces",
                            "conversion_table", "fs_error"}) {
    expected += std::string("CREATE TABLE ") + table +
                "(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL);\n";
  }
  expected +=
      "CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY,hash BLOB NOT NULL,data BLOB "
      "NOT NULL,original_path BLOB NOT NULL,revision INTEGER NOT NULL) WITHOUT ROWID;\n"
      "CREATE INDEX original_path_idx ON deleted_files2(original_path);\n";
  EXPECT_EQ(RunSqlite3(db.GetPath(), ".schema"), expected);
  EXPECT_EQ(RunSqlite3(db.GetPath(), "PRAGMA journal_mode"), "wal\n");
}

TEST(SyncDbTest, QueuedKeyValuesAreWrittenOnCommit) {
  TempFolder folder;
  SyncDb db(folder / "0123.db");
  ASSERT_TRUE(db.CreateTables());
  db.QueueKeyValue(SyncDb::kPeerId, ByteVector("\x01", 1), ByteVector("old", 3));
  db.QueueKeyValue(SyncDb::kPeerId, ByteVector("\x01", 1), ByteVector("new", 3));
  db.QueueKeyValue(SyncDb::kFSError, ByteVector("k", 1), ByteVector("", 0));
  ASSERT_TRUE(db.CommitKeyValueChanges());
  // The queue is empty now: a second commit writes nothing more.
  ASSERT_TRUE(db.CommitKeyValueChanges());
  db.Close();
  EXPECT_EQ(RunSqlite3(db.GetPath(), "SELECT hex(key), value FROM peer_id"), "01|new\n");
  EXPECT_EQ(RunSqlite3(db.GetPath(), "SELECT key, length(value) FROM fs_error"), "k|0\n");
}

TEST(SyncDbTest, CommitFailsAndKeepsTheQueueWhenTheTableIsMissing) {
  TempFolder folder;
  SyncDb db(folder / "0123.db");
  ASSERT_TRUE(db.Open());
  db.QueueKeyValue(SyncDb::kMeta, ByteVector("k", 1), ByteVector("v", 1));
  EXPECT_FALSE(db.CommitKeyValueChanges());
  db.GetMainDb().ClearError();
  ASSERT_TRUE(db.CreateTables());
  EXPECT_TRUE(db.CommitKeyValueChanges());
  db.Close();
  EXPECT_EQ(RunSqlite3(db.GetPath(), "SELECT key, value FROM meta"), "k|v\n");
}

}  // namespace
