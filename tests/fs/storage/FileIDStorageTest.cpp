#include "fs/storage/FileIDStorage.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "FolderDbFixture.h"
#include "core/CoreLock.h"
#include "support/LogCapture.h"

namespace {

class FileIDStorageTest : public FolderDbFixture {
 protected:
  FileIDStorageTest() { storage_.Init(nullptr, db_.get()); }
  void Reopen() {
    Save();
    Open();
    storage_.Init(nullptr, db_.get());
  }
  FileIDStorage storage_;
};

TEST_F(FileIDStorageTest, PathsAreKeyedByBothHalvesLittleEndian) {
  storage_.Set({1, 2}, "a/b.txt");
  storage_.Set({0x0102030405060708, 0}, "c");
  Save();
  EXPECT_EQ(Sql("SELECT hex(key), CAST(value AS TEXT) FROM file_id ORDER BY key"),
            "01000000000000000200000000000000|a/b.txt\n"
            "08070605040302010000000000000000|c\n");
}

TEST_F(FileIDStorageTest, GetSeesQueuedChangesAndStoredRows) {
  const SyncFileId stored{7, 9};
  storage_.Set(stored, "kept");
  Reopen();
  struct Case {
    const char* name;
    SyncFileId id;
    const char* set;  // null: not changed before the read
    const char* path;
  };
  const Case cases[] = {
      {"stored row", stored, nullptr, "kept"},
      {"no such id", {7, 10}, nullptr, ""},
      {"queued, not committed", {3, 4}, "new", "new"},
      {"queued over a stored row", stored, "moved", "moved"},
      {"erased with an empty path", stored, "", ""},
  };
  for (const Case& c : cases) {
    if (c.set != nullptr) storage_.Set(c.id, c.set);
    const FileIDStorage::Found found = storage_.Get(c.id);
    EXPECT_EQ(found.path, c.path) << c.name;
    EXPECT_FALSE(found.failed) << c.name;
  }
  Reopen();
  EXPECT_EQ(storage_.Get(stored).path, "");
  EXPECT_EQ(storage_.Get({3, 4}).path, "new");
}

// A read on the thread that holds the core lock would stall the core: it is
// reported, and carried out all the same.
TEST_F(FileIDStorageTest, AReadUnderTheCoreLockIsReportedAndDone) {
  storage_.Set({5, 6}, "p");
  LogCapture log;
  ScopedCoreLock lock;
  EXPECT_EQ(storage_.Get({5, 6}).path, "p");
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST_F(FileIDStorageTest, AReadOfADatabaseInErrorFails) {
  db_->GetMainDb().SetResultCode(SQLITE_IOERR);
  const FileIDStorage::Found found = storage_.Get({1, 1});
  EXPECT_EQ(found.path, "");
  EXPECT_TRUE(found.failed);
  db_->GetMainDb().ClearError();
}

TEST_F(FileIDStorageTest, AnIdOfTwoZeroHalvesIsAProgrammingError) {
  EXPECT_DEATH(storage_.Set({0, 0}, "x"), "");
  EXPECT_DEATH(storage_.Get({0, 0}), "");
}

}  // namespace
