#include "fs/storage/SyncDb.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ErrorHandler.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/util/OsFile.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"

namespace {

ByteVector DbBytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

std::string Hex(const ByteVector& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

std::string DbText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class SyncDbTest : public ::testing::Test {
 protected:
  std::string MainPath() const { return folder_ / "0123ABCD.42.db"; }
  std::unique_ptr<SyncDb> OpenDb(DBPreloadOnStartupMode mode = kDbPreloadNone) {
    auto db = std::make_unique<SyncDb>(MainPath());
    EXPECT_TRUE(db->Init(nullptr, mode));
    return db;
  }
  // Commits the queues as a save does: inside a transaction on the main file.
  static bool Save(SyncDb& db) {
    SQLiteTransaction transaction(db.GetMainDb());
    return db.CommitKeyValueChanges();
  }

  TempFolder folder_;
};

TEST_F(SyncDbTest, FilesDbPathReplacesOnlyTheDbSuffix) {
  struct Case {
    const char* main;
    const char* files;
  };
  for (const Case& c :
       {Case{"/s/0A3BD.1234.db", "/s/0A3BD.1234.files2.db"},
        Case{"/s/1234.db", "/s/1234.files2.db"}, Case{"/s/ABCDEF.db", "/s/ABCDEF.files2.db"},
        Case{"/s/ab.db", "/s/ab.files2.db"}, Case{"/s/abd.db", "/s/abd.files2.db"},
        Case{"/s/0a3bd.db", "/s/0a3bd.files2.db"}, Case{"/s/sync", "/s/sync.files2.db"},
        Case{"db.", "db..files2.db"}, Case{".db", ".files2.db"}}) {
    EXPECT_EQ(SyncDb::GetFilesDbPath(c.main), c.files) << c.main;
  }
}

TEST_F(SyncDbTest, TablesPragmasAndModesOnDisk) {
  {
    auto db = OpenDb();
    ASSERT_TRUE(db->CreateTables(false));  // a second run finds everything there
    EXPECT_EQ(db->HasError(), 0);
  }
  std::string expected;
  for (const char* table : {"meta", "partial_meta", "peer_id", "fs_acl", "file_id", "pieces",
                            "conversion_table", "fs_error"}) {
    expected += std::string("CREATE TABLE ") + table +
                "(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT NULL);\n";
  }
  expected +=
      "CREATE TABLE deleted_files2(path BLOB NOT NULL PRIMARY KEY, hash BLOB NOT NULL, data BLOB "
      "NOT NULL, original_path BLOB NOT NULL, revision INTEGER NOT NULL) WITHOUT ROWID;\n"
      "CREATE INDEX original_path_idx ON deleted_files2(original_path);\n";
  const std::string filesPath = SyncDb::GetFilesDbPath(MainPath());
  EXPECT_EQ(RunSqlite3(MainPath(), ".schema"), expected);
  EXPECT_EQ(RunSqlite3(filesPath, ".schema"),
            "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT "
            "ROWID;\nCREATE TABLE files_state(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT "
            "NULL) WITHOUT ROWID;\n");
  for (const std::string& path : {MainPath(), filesPath}) {
    EXPECT_EQ(RunSqlite3(path, "PRAGMA journal_mode"), "wal\n") << path;
    EXPECT_EQ(RunSqlite3(path, "PRAGMA integrity_check"), "ok\n") << path;
    struct stat status = {};
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u) << path;
  }
}

// A table that cannot be made fails the creation and leaves the database
// in error, though the table tests after it succeed.
TEST_F(SyncDbTest, FailedTableCreationStaysAnError) {
  RunSqlite3(MainPath(), "CREATE TABLE x(a); CREATE INDEX fs_error ON x(a);");
  SyncDb db(MainPath());
  LogCapture log;
  EXPECT_FALSE(db.Init(nullptr, kDbPreloadNone));
  EXPECT_EQ(db.HasError(), SQLITE_ERROR);
  EXPECT_TRUE(log.Contains("there is already an index named fs_error")) << log.Lines().size();
}

// Reopening runs Close first; an Init on open connections is a caller's
// mistake that is reported, and the database still works afterwards.
TEST_F(SyncDbTest, InitOnAnOpenDatabaseIsReported) {
  auto db = OpenDb();
  LogCapture log;
  EXPECT_TRUE(db->Init(nullptr, kDbPreloadNone));
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_TRUE(db->WriteKeyValueNow(SyncDb::kMeta, DbBytes("k"), DbBytes("v")));
  db->Close();
  EXPECT_TRUE(db->Init(nullptr, kDbPreloadNone));
  EXPECT_EQ(DbText(db->ReadMetaValue(DbBytes("k"))), "v");
}

TEST_F(SyncDbTest, JournalModeSettingMustNameAMode) {
  struct Case {
    const char* journal;
    const char* expected;
  };
  for (const Case& c : {Case{"truncate", "truncate\n"}, Case{"Memory", "memory\n"},
                        Case{"WAL; DROP TABLE meta", "delete\n"}, Case{"bogus", "delete\n"}}) {
    TempFolder folder;
    auto root = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*root);
    auto settings = std::make_shared<TransferSettings>(root);
    ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kDbJournalMode, c.journal));
    ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kDbSynchronousMode, "1"));
    {
      SyncDb db(folder / "1.db");
      ASSERT_TRUE(db.Init(settings, kDbPreloadNone)) << c.journal;
      int32_t synchronous = -1;
      { SQLiteStatement(db.GetMainDb(), "PRAGMA synchronous").Step().GetInt(synchronous); }
      EXPECT_EQ(synchronous, 1) << c.journal;
      std::string journal;
      { SQLiteStatement(db.GetFilesDb(), "PRAGMA journal_mode").Step().GetText(journal); }
      EXPECT_EQ(journal + "\n", c.expected) << c.journal;
    }
    EXPECT_EQ(RunSqlite3(folder / "1.db", "SELECT count(*) FROM meta"), "0\n");
  }
}

// A load in a preload mode reads every committed row, also those an unclean
// stop left in the -wal, through a read-only connection; the tables are not
// created there, and that counts as success. Only the preload connection,
// which one thread uses at a time, goes without SQLite's connection mutex:
// the read-write one is shared by the core thread and the save jobs.
TEST_F(SyncDbTest, PreloadOpensAreReadOnlyAndSeeTheWholeFile) {
  {
    auto db = OpenDb();
    EXPECT_NE(sqlite3_db_mutex(db->GetFilesDb().GetHandle()), nullptr);
    EXPECT_NE(sqlite3_db_mutex(db->GetMainDb().GetHandle()), nullptr);
    SQLiteStatement statement;
    SQLiteTransaction transaction(db->GetFilesDb());
    ASSERT_TRUE(db->WriteFile("a/b", DbBytes("image"), statement));
  }
  // As after a crash: a copy taken while a committed row is only in the
  // -wal.
  TempFolder crashed;
  const std::string crashedMain = crashed / "0123ABCD.42.db";
  {
    const std::string filesPath = SyncDb::GetFilesDbPath(MainPath());
    SQLite writer(filesPath);
    ASSERT_TRUE(writer.Open());
    ASSERT_TRUE(writer.Exec("INSERT INTO files VALUES(CAST('c' AS BLOB), X'00')"));
    for (const char* suffix : {"", "-wal"}) {
      ASSERT_TRUE(OsFile::CopyFile((filesPath + suffix).c_str(),
                                   (SyncDb::GetFilesDbPath(crashedMain) + suffix).c_str()));
    }
  }
  ASSERT_EQ(RunSqlite3("file:" + SyncDb::GetFilesDbPath(crashedMain) + "?immutable=1",
                       "SELECT count(*) FROM files"),
            "1\n");
  for (const DBPreloadOnStartupMode mode : {kDbPreloadWholeFile, kDbPreloadReadAhead}) {
    SyncDb db(crashedMain);
    ASSERT_TRUE(db.Init(nullptr, mode)) << mode;
    EXPECT_EQ(sqlite3_db_mutex(db.GetFilesDb().GetHandle()), nullptr) << mode;
    EXPECT_NE(sqlite3_db_mutex(db.GetMainDb().GetHandle()), nullptr) << mode;
    EXPECT_TRUE(db.HasFilesTable());
    std::vector<std::string> paths;
    auto rows = db.FileIter();
    while (SQLiteRow row = rows.Next()) {
      std::string path;
      row.GetText(path);
      paths.push_back(path);
    }
    EXPECT_EQ(paths, (std::vector<std::string>{"a/b", "c"})) << mode;
    SQLiteStatement statement;
    EXPECT_FALSE(db.WriteFile("d", DbBytes("x"), statement));
    EXPECT_EQ(db.HasError() & 0xFF, SQLITE_READONLY);
  }
  // A files file without the table: no table is made in a preload mode.
  ASSERT_TRUE(OsFile::DeleteFile(SyncDb::GetFilesDbPath(crashedMain).c_str()));
  SyncDb bare(crashedMain);
  EXPECT_TRUE(bare.Init(nullptr, kDbPreloadWholeFile));
  EXPECT_FALSE(bare.HasFilesTable());
}

TEST_F(SyncDbTest, FileRowsAreWrittenWithOneStatement) {
  {
    auto db = OpenDb();
    SQLiteTransaction transaction(db->GetFilesDb());
    SQLiteStatement statement;
    ASSERT_TRUE(db->WriteFile("b", DbBytes("two"), statement));
    ASSERT_TRUE(db->WriteFile("a/x", DbBytes(std::string("\0\1", 2)), statement));
    ASSERT_TRUE(db->WriteFile("b", DbBytes("three"), statement));
  }
  EXPECT_EQ(RunSqlite3(SyncDb::GetFilesDbPath(MainPath()),
                       "SELECT typeof(path), CAST(path AS TEXT), hex(data) FROM files"),
            "blob|a/x|0001\nblob|b|7468726565\n");
}

// Queued changes: the last change of a key wins, an empty value deletes,
// reads see the queue first.
TEST_F(SyncDbTest, QueuesCommitInKeyOrderAndReadsSeeThemFirst) {
  auto db = OpenDb();
  ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kMeta, DbBytes("stored"), DbBytes("row")));
  ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kMeta, DbBytes("gone"), DbBytes("row")));
  db->QueueKeyValue(SyncDb::kPeerId, DbBytes("\x01"), DbBytes("old"));
  db->QueueKeyValue(SyncDb::kPeerId, DbBytes("\x01"), DbBytes("new"));
  db->QueueKeyValue(SyncDb::kPeerId, DbBytes("\xFF"), DbBytes("high"));
  db->QueueKeyValue(SyncDb::kPeerId, DbBytes(std::string("\x01\x00", 2)), DbBytes("longer"));
  db->QueueKeyValue(SyncDb::kFSError, DbBytes("w"), DbBytes("written"));
  db->QueueDelete(SyncDb::kFSError, DbBytes("w"));
  db->QueueMetaDelete(DbBytes("gone"));
  db->QueueMetaDelete(DbBytes("never"));

  EXPECT_EQ(DbText(db->ReadMetaValue(DbBytes("gone"))), "");  // the row is still there
  EXPECT_EQ(DbText(db->ReadMetaValue(DbBytes("stored"))), "row");
  EXPECT_EQ(DbText(db->ReadKeyValue(SyncDb::kPeerId, DbBytes("\x01"))), "new");
  EXPECT_TRUE(db->GetQueuedMeta(DbBytes("stored")).notQueued);
  const SyncDb::QueuedValue deleted = db->GetQueuedMeta(DbBytes("gone"));
  EXPECT_FALSE(deleted.notQueued);
  EXPECT_TRUE(deleted.value.empty());

  ASSERT_TRUE(Save(*db));
  EXPECT_TRUE(db->GetQueuedKeyValue(SyncDb::kPeerId, DbBytes("\x01")).notQueued);
  std::vector<std::string> rows;
  for (auto row = db->LoadKeyValues(SyncDb::kPeerId); !row.AtEnd(); row.Next()) {
    rows.push_back(Hex(row.Key()) + "=" + DbText(row.Value()));
  }
  // The table has rowids: rows come back in the order the commit wrote them.
  EXPECT_EQ(rows, (std::vector<std::string>{"01=new", "0100=longer", "ff=high"}));
  db->Close();
  EXPECT_EQ(RunSqlite3(MainPath(), "SELECT key FROM meta; SELECT count(*) FROM fs_error"),
            "stored\n0\n");
}

TEST_F(SyncDbTest, CommitWithNothingQueuedRunsNoSql) {
  auto db = OpenDb();
  db->GetMainDb().SetResultCode(SQLITE_IOERR);  // any statement would clear it
  EXPECT_FALSE(db->CommitKeyValueChanges());    // in error: refused
  db->GetMainDb().ClearError();
  sqlite3_trace_v2(
      db->GetMainDb().GetHandle(), SQLITE_TRACE_STMT,
      [](unsigned, void*, void*, void*) {
        ADD_FAILURE() << "SQL ran";
        return 0;
      },
      nullptr);
  EXPECT_TRUE(db->CommitKeyValueChanges());
}

TEST_F(SyncDbTest, CommitInErrorKeepsTheQueue) {
  auto db = OpenDb();
  db->QueueKeyValue(SyncDb::kMeta, DbBytes("k"), DbBytes("v"));
  db->GetFilesDb().SetResultCode(SQLITE_FULL);
  EXPECT_EQ(db->HasError(), SQLITE_FULL);
  EXPECT_FALSE(Save(*db));
  EXPECT_EQ(DbText(db->GetQueuedMeta(DbBytes("k")).value), "v");
  EXPECT_TRUE(db->LoadKeyValues(SyncDb::kMeta).AtEnd());
  EXPECT_TRUE(db->ReadPartialMeta(DbBytes("k"), "").empty());
}

// One failed row fails the whole commit, even though later rows succeed,
// and every change taken goes back to its queue.
TEST_F(SyncDbTest, FailedRowFailsTheCommitAndRequeues) {
  auto db = OpenDb();
  ASSERT_TRUE(db->GetMainDb().Exec("DROP TABLE file_id"));
  db->QueueKeyValue(SyncDb::kMeta, DbBytes("m"), DbBytes("1"));
  db->QueueKeyValue(SyncDb::kFileId, DbBytes("f"), DbBytes("2"));
  db->QueueKeyValue(SyncDb::kFSError, DbBytes("e"), DbBytes("3"));
  EXPECT_FALSE(Save(*db));
  EXPECT_NE(db->HasError(), 0);
  for (const auto& [table, key, value] :
       {std::tuple{SyncDb::kMeta, "m", "1"}, std::tuple{SyncDb::kFileId, "f", "2"},
        std::tuple{SyncDb::kFSError, "e", "3"}}) {
    EXPECT_EQ(DbText(db->GetQueuedKeyValue(table, DbBytes(key)).value), value) << key;
  }
  db->Close();
  ASSERT_TRUE(db->Init(nullptr, kDbPreloadNone));
  ASSERT_TRUE(Save(*db));
  db->Close();
  EXPECT_EQ(RunSqlite3(MainPath(),
                       "SELECT (SELECT value FROM meta), (SELECT value FROM file_id), (SELECT "
                       "value FROM fs_error)"),
            "1|2|3\n");
}

// The caller's COMMIT fails: nothing of the commit is in the file, and its
// changes are queued again, except where a newer change was queued since.
TEST_F(SyncDbTest, FailedCommitQueuesTheChangesAgain) {
  auto db = OpenDb();
  ASSERT_TRUE(db->GetMainDb().Exec(
      "PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
      "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  db->QueueKeyValue(SyncDb::kMeta, DbBytes("a"), DbBytes("1"));
  db->QueueKeyValue(SyncDb::kPieces, DbBytes("b"), DbBytes("2"));
  {
    SQLiteTransaction transaction(db->GetMainDb());
    ASSERT_TRUE(db->CommitKeyValueChanges());
    db->QueueKeyValue(SyncDb::kPieces, DbBytes("b"), DbBytes("newer"));
    ASSERT_TRUE(db->GetMainDb().Exec("INSERT INTO c VALUES(9)"));
  }
  EXPECT_EQ(db->HasError(), SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(DbText(db->GetQueuedMeta(DbBytes("a")).value), "1");
  EXPECT_EQ(DbText(db->GetQueuedKeyValue(SyncDb::kPieces, DbBytes("b")).value), "newer");
  db->GetMainDb().ClearError();
  ASSERT_TRUE(db->GetMainDb().Exec("DELETE FROM c"));
  EXPECT_TRUE(db->ReadKeyValue(SyncDb::kMeta, DbBytes("zzz")).empty());
  ASSERT_TRUE(Save(*db));
  db->Close();
  EXPECT_EQ(RunSqlite3(MainPath(), "SELECT key, value FROM meta; SELECT key, value FROM pieces"),
            "a|1\nb|newer\n");
}

TEST_F(SyncDbTest, EmptyStoredValueEndsTheTablePass) {
  auto db = OpenDb();
  ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kFileId, DbBytes("a"), DbBytes("1")));
  ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kFileId, DbBytes("b"), DbBytes("")));
  ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kFileId, DbBytes("c"), DbBytes("3")));
  size_t count = 0;
  for (auto row = db->LoadKeyValues(SyncDb::kFileId); !row.AtEnd(); row.Next()) ++count;
  EXPECT_EQ(count, 1u);
  db->ClearTable(SyncDb::kFileId);
  EXPECT_TRUE(db->LoadKeyValues(SyncDb::kFileId).AtEnd());
}

// partial_meta values carry the ident they belong to.
TEST_F(SyncDbTest, PartialMetaIdents) {
  auto db = OpenDb();
  const std::string marker("\x3F\xBE\x93\x68\x55\xBB\xAE\xFF", 8);
  struct Case {
    const char* name;
    std::string stored;  // raw value in the table
    const char* ident;   // expected by the reader
    std::string payload;
  };
  const Case cases[] = {
      {"plain value, any ident", "plain payload", "abc", "plain payload"},
      {"short value with the marker", marker + std::string("\x01\x00\x00", 3), "x",
       marker + std::string("\x01\x00\x00", 3)},
      {"same ident", marker + std::string("\x03\0\0\0", 4) + "abcP", "abc", "P"},
      {"other ident", marker + std::string("\x03\0\0\0", 4) + "abcP", "abd", ""},
      {"empty stored ident", marker + std::string("\0\0\0\0", 4) + "P", "abc", "P"},
      {"no room for a payload", marker + std::string("\x03\0\0\0", 4) + "abc", "zzz",
       marker + std::string("\x03\0\0\0", 4) + "abc"},
      {"length beyond the value", marker + std::string("\xFF\xFF\xFF\xFF", 4) + "abc", "q",
       marker + std::string("\xFF\xFF\xFF\xFF", 4) + "abc"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kPartialMeta, DbBytes("k"), DbBytes(c.stored)));
    EXPECT_EQ(DbText(db->ReadPartialMeta(DbBytes("k"), c.ident)), c.payload) << c.name;
    db->QueueKeyValue(SyncDb::kPartialMeta, DbBytes("q"), DbBytes(c.stored));
    const SyncDb::QueuedValue queued = db->ReadQueuedPartialMeta(DbBytes("q"), c.ident);
    EXPECT_FALSE(queued.notQueued);
    EXPECT_EQ(DbText(queued.value), c.payload) << c.name;
  }
  LogCapture log(0xFFFFFFFFu);
  ASSERT_TRUE(db->WriteKeyValueNow(SyncDb::kPartialMeta, DbBytes("k"), DbBytes(cases[5].stored)));
  db->ReadPartialMeta(DbBytes("k"), "");
  EXPECT_TRUE(log.Contains(
      "SyncDB[]: unable to decode metadata, encoded size 15 has no room for payload with ident "
      "of size 3"));
  EXPECT_TRUE(db->ReadQueuedPartialMeta(DbBytes("none"), "").notQueued);

  db->QueuePartialMeta(DbBytes("w"), "abc", DbBytes("payload"));
  ASSERT_TRUE(Save(*db));
  ASSERT_TRUE(db->WritePartialMetaNow(DbBytes("now"), "", DbBytes("x")));
  EXPECT_EQ(DbText(db->ReadPartialMeta(DbBytes("w"), "abc")), "payload");
  db->Close();
  EXPECT_EQ(RunSqlite3(MainPath(),
                       "SELECT hex(substr(value,1,12)), CAST(substr(value,13) AS TEXT) FROM "
                       "partial_meta WHERE key IN (CAST('w' AS BLOB), CAST('now' AS BLOB)) "
                       "ORDER BY key"),
            "3FBE936855BBAEFF00000000|x\n3FBE936855BBAEFF03000000|abcpayload\n");
}

TEST_F(SyncDbTest, DeletedFilesTable) {
  auto db = OpenDb();
  {
    SQLiteTransaction transaction(db->GetMainDb());
    SQLiteStatement statement;
    ASSERT_TRUE(db->WriteDeletedFile("dir/a", ".sync/Archive/a", DbBytes("\x02"),
                                     DbBytes("d1:xi1ee"), 3, statement));
    ASSERT_TRUE(db->WriteDeletedFile("dir/b", ".sync/Archive/b", DbBytes("\x01"),
                                     DbBytes("d1:xi2ee"), 1, statement));
    ASSERT_TRUE(db->WriteDeletedFile("dir/a", ".sync/Archive/a", DbBytes("\x03"),
                                     DbBytes("d1:xi9ee"), 4, statement));
  }
  EXPECT_TRUE(db->DeleteDeletedFile("not/there"));
  std::vector<std::string> rows;
  for (auto iter = db->DeletedFileIter(); SQLiteRow row = iter.Next();) {
    std::string path;
    std::string original;
    ByteVector hash;
    ByteVector data;
    int32_t revision = 0;
    row.GetText(path).GetBlob(hash).GetBlob(data).GetText(original).GetInt(revision);
    rows.push_back(path + "|" + Hex(hash) + "|" + DbText(data) + "|" + original + "|" +
                   std::to_string(revision));
  }
  EXPECT_EQ(rows, (std::vector<std::string>{".sync/Archive/b|01|d1:xi2ee|dir/b|1",
                                            ".sync/Archive/a|03|d1:xi9ee|dir/a|4"}));
  EXPECT_TRUE(db->DeleteDeletedFile(".sync/Archive/b"));
  db->Close();
  EXPECT_EQ(
      RunSqlite3(MainPath(), "SELECT typeof(path), typeof(original_path) FROM deleted_files2"),
      "text|text\n");
}

TEST_F(SyncDbTest, MarkedDatabaseGoesWithItsJournals) {
  const std::string filesPath = SyncDb::GetFilesDbPath(MainPath());
  { auto kept = OpenDb(); }
  ASSERT_TRUE(OsFile::Exists(MainPath().c_str()));
  folder_.Write("0123ABCD.42.db-wal", "stale");
  folder_.Write("0123ABCD.42.files2.db-shm", "stale");
  {
    auto db = OpenDb();
    db->MarkForDeletion();
  }
  for (const std::string& path : {MainPath(), MainPath() + "-wal", MainPath() + "-shm", filesPath,
                                  filesPath + "-wal", filesPath + "-shm"}) {
    EXPECT_FALSE(OsFile::Exists(path.c_str())) << path;
  }
}

// What reached the handler: the codes of scope 4, 0 for a clear.
class RecordingHandler : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    codes_.push_back(error->AsTransferError()->GetCode() - kSyncErrorBase);
  }
  void ClearTransferErrors(int32_t scope) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (scope == 4) codes_.push_back(0);
  }
  void ClearError(int32_t, SYNC_ERROR) override {}
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t) const override { return SE_NO_ERROR; }
  std::vector<uint64_t> Codes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return codes_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint64_t> codes_;
};

TEST_F(SyncDbTest, DatabaseErrorIsReportedOnceAndCleared) {
  FakeMonotonicSeconds clock;
  RunningMessageThread thread;
  auto handler = std::make_shared<RecordingHandler>();
  auto db = OpenDb();
  db->SetErrorHandler(handler);  // reports even the 0
  db->UpdateErrorState();
  db->GetMainDb().SetResultCode(SQLITE_IOERR);
  db->UpdateErrorState();
  db->UpdateErrorState();
  db->GetFilesDb().SetResultCode(SQLITE_FULL);
  EXPECT_EQ(db->HasError(), SQLITE_FULL);
  EXPECT_NE(db->GetErrorText().find("DB error: 13"), std::string::npos) << db->GetErrorText();
  db->GetFilesDb().ClearError();
  EXPECT_EQ(db->HasError(), SQLITE_IOERR);
  db->GetMainDb().ClearError();
  db->UpdateErrorState();
  ASSERT_TRUE(thread.RunAndWait([] {}));
  EXPECT_EQ(handler->Codes(), (std::vector<uint64_t>{0, 110, 0}));
}

}  // namespace

namespace {

// A save's write of path's image taken with ticket, as the save jobs do it:
// under the files lock, skipped when a newer image of the path was written
// at once, noted when committed.
void SaveRow(SyncDb& db, const std::string& path, const std::string& image, uint64_t ticket) {
  const std::unique_lock<std::mutex> files = db.FilesLock();
  SQLiteTransaction transaction(db.GetFilesDb());
  const bool current = db.IsImageCurrent(path, ticket);
  if (current) {
    SQLiteStatement statement;
    EXPECT_TRUE(db.WriteFile(path, DbBytes(image), statement));
  }
  EXPECT_TRUE(transaction.End());
  if (current) db.NoteImageCommitted(path, ticket);
  db.ReleaseImageTicket(ticket);
}

}  // namespace

// A row written at once (the mark before a write at the destination) and a
// save of the same entry, in every order of taking their images and
// committing them: the file ends with the image taken last, never the older
// one committed over it; once both are done nothing of the order is kept.
TEST_F(SyncDbTest, ARowWrittenAtOnceAndASaveLeaveTheNewerImage) {
  // Steps: 'a' and 's' take the images (row at once, save), 'A' and 'S'
  // commit them.
  for (const char* order : {"asAS", "asSA", "aAsS", "saAS", "saSA", "sSaA"}) {
    SCOPED_TRACE(order);
    TempFolder each;
    auto db = std::make_unique<SyncDb>(each / "f.db");
    ASSERT_TRUE(db->Init(nullptr, kDbPreloadNone));
    uint64_t ahead = 0;
    uint64_t save = 0;
    std::string newer;
    for (const char* step = order; *step != '\0'; ++step) {
      switch (*step) {
        case 'a':
          ahead = db->TakeImageTicket("f");
          newer = "marked";
          break;
        case 's':
          save = db->TakeImageTicket();
          newer = "saved";
          break;
        case 'A':
          EXPECT_EQ(db->WriteFileNow("f", DbBytes("marked"), ahead), 0);
          break;
        case 'S':
          SaveRow(*db, "f", "saved", save);
          break;
      }
    }
    EXPECT_FALSE(db->HasRowsAhead()) << "kept after every image was written";
    std::vector<std::string> rows;
    for (SyncDb::RowIter iter = db->FileIter(); SQLiteRow row = iter.Next();) {
      ByteVector path;
      ByteVector data;
      row.GetBlob(path).GetBlob(data);
      rows.push_back(DbText(path) + "=" + DbText(data));
    }
    EXPECT_EQ(rows, std::vector<std::string>{"f=" + newer});
  }
}

// A row that cannot be written at once answers with the disk's error: a
// full disk is ENOSPC, and the connection keeps the failure's code for the
// folder's error report.
TEST_F(SyncDbTest, ARowWrittenAtOnceOnAFullDiskAnswersNoSpace) {
  std::unique_ptr<SyncDb> db = OpenDb();
  SQLite& files = db->GetFilesDb();
  // No page beyond those the file has: the first row that needs one fails
  // as on a full disk.
  ASSERT_TRUE(files.Exec("PRAGMA max_page_count = 1"));
  const std::string big(8192, 'x');
  EXPECT_EQ(db->WriteFileNow("f", DbBytes(big), db->TakeImageTicket("f")), ENOSPC);
  EXPECT_EQ(files.GetResultCode() & 0xFF, SQLITE_FULL);
  EXPECT_FALSE(db->HasRowsAhead());
}
