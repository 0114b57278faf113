/*
 * Exercises the SQLite connection, statement and transaction wrappers through three kinds of
 * evidence: the statements SQLite reports to a trace callback, the lines written to the log, and
 * the files left on disk. The table of small cases gives each one a fresh traced connection and
 * compares a one-line description of what happened, so that a call which must run nothing is told
 * apart from one which merely failed. The remaining tests build their own database in a temporary
 * folder. Where they read it back with the sqlite3 tool, they close the connection first, since an
 * open one keeps other readers out.
 */
#include "fs/storage/SQLite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SQLiteVFS.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/linux/FolderRoots.h"

namespace {

constexpr int kConstraint = SQLITE_CONSTRAINT_NOTNULL;

// A connection on a fresh file with table t(a NOT NULL) and the statements
// SQLite runs on it, as traced.
class Traced {
 public:
  // The trace is installed after the table is made, so CREATE TABLE never appears in Ran(). SQLite
  // keeps the pointer to this object as the callback's context, so the object must not move while
  // the connection is open.
  Traced() : db(folder / "t.db") {
    EXPECT_TRUE(db.Open());
    EXPECT_TRUE(db.Exec("CREATE TABLE t(a INTEGER NOT NULL)"));
    sqlite3_trace_v2(db.GetHandle(), SQLITE_TRACE_STMT, &Traced::OnStatement, this);
  }

  // The statements run since the last call, joined by ";".
  std::string Ran() {
    // Taking the text also empties the list. Cases therefore call Ran() once just to drop what
    // their setup ran, such as the INSERT of Fail(), before the step under test.
    std::string text;
    for (const std::string& sql : ran_) text += (text.empty() ? "" : ";") + sql;
    ran_.clear();
    return text;
  }
  // Puts the connection in error with a NOT NULL failure.
  void Fail() { EXPECT_FALSE(db.Exec("INSERT INTO t VALUES(NULL)")); }

  // Declared before db, because the path of db is built from it and members are destroyed in
  // reverse order: the folder outlives the connection.
  TempFolder folder;
  SQLite db;

 private:
  // For SQLITE_TRACE_STMT the last argument is the SQL text with its parameters unexpanded, so a
  // bound value shows up as "?". The text is copied into a string here, as the pointer belongs to
  // SQLite.
  static int OnStatement(unsigned, void* self, void*, void* sql) {
    static_cast<Traced*>(self)->ran_.emplace_back(static_cast<const char*>(sql));
    return 0;
  }
  std::vector<std::string> ran_;
};

std::string Bool(bool value) {
  return value ? "true" : "false";
}

// The rule of the last result code, case by case: each case acts on a fresh
// connection and describes what it saw.
TEST(SQLiteTest, LastResultCodeRule) {
  // The run function folds several observations into one string, so a single comparison checks
  // them together and a failure prints them side by side.
  struct Case {
    const char* name;
    std::function<std::string(Traced&)> run;
    const char* expected;
  };
  const Case cases[] = {
      {"Exec in error runs nothing",
       [](Traced& t) {
         t.Fail();
         t.Ran();
         // Created after Fail(), whose own failure would otherwise be counted: zero lines means
         // the refused Exec is silent.
         LogCapture log;
         const bool ran = t.db.Exec("INSERT INTO t VALUES(1)");
         return Bool(ran) + " ran='" + t.Ran() + "' lines=" + std::to_string(log.Count());
       },
       "false ran='' lines=0"},
      {"transaction in error runs neither BEGIN nor COMMIT",
       [](Traced& t) {
         t.Fail();
         t.Ran();
         { SQLiteTransaction transaction(t.db); }
         // 1299 is still the code of Fail(): the skipped transaction neither replaced nor cleared
         // it.
         return "ran='" + t.Ran() + "' code=" + std::to_string(t.db.GetResultCode());
       },
       "ran='' code=1299"},
      {"nested transactions: one BEGIN, one COMMIT at the outer end",
       [](Traced& t) {
         std::string seen;
         {
           SQLiteTransaction outer(t.db);
           {
             SQLiteTransaction inner(t.db);
             t.db.Exec("INSERT INTO t VALUES(1)");
           }
           // Taken after the inner transaction has ended and before the outer one has. A COMMIT
           // issued by the inner end would show up to the left of the bar.
           seen = t.Ran() + " | ";
         }
         return seen + t.Ran();
       },
       "BEGIN;INSERT INTO t VALUES(1) | COMMIT"},
      {"a failure inside commits and stays",
       [](Traced& t) {
         {
           SQLiteTransaction transaction(t.db);
           t.db.Exec("INSERT INTO t VALUES(2)");
           // A constraint failure undoes just the failing statement and leaves SQLite's
           // transaction open. The COMMIT therefore keeps the row with 2, which gives rows=1, and
           // its success does not wipe the 1299.
           t.Fail();
         }
         // Read before the count below, whose SELECT would otherwise join the trace and whose
         // success would change the code.
         const std::string seen = t.Ran() + " code=" + std::to_string(t.db.GetResultCode());
         t.db.ClearError();
         // Starts at -1, so a query that returned no row cannot be mistaken for an empty table.
         int32_t rows = -1;
         { SQLiteStatement(t.db, "SELECT count(*) FROM t").Step().GetInt(rows); }
         return seen + " rows=" + std::to_string(rows);
       },
       "BEGIN;INSERT INTO t VALUES(2);INSERT INTO t VALUES(NULL);COMMIT code=1299 rows=1"},
      {"Step of a statement in error calls nothing",
       [](Traced& t) {
         SQLiteStatement insert(t.db, "INSERT INTO t VALUES(?)");
         insert.BindInt(1).BindInt(2);  // no second parameter: range error
         t.Ran();
         const bool empty = insert.Step().IsEmpty();
         // 25 is SQLITE_RANGE, from binding 2 at index 2. The empty trace shows that Step gave
         // back its empty row without running the INSERT with the one value that was bound.
         return Bool(empty) + " ran='" + t.Ran() +
                "' code=" + std::to_string(insert.GetResultCode());
       },
       "true ran='' code=25"},
      {"StepAndReset of a row-returning statement succeeds",
       [](Traced& t) {
         // Starting from 1299 shows two things at once: a statement runs on a connection in error,
         // where Exec would not, and the row it yields ends as code 0 instead of 100 (SQLITE_ROW).
         t.Fail();
         SQLiteStatement select(t.db, "SELECT 1");
         select.StepAndReset();
         return "code=" + std::to_string(t.db.GetResultCode());
       },
       "code=0"},
      {"a failed bind still moves to the next parameter",
       [](Traced& t) {
         SQLiteStatement select(t.db, "SELECT ?");
         LogCapture log;
         // 7 goes to index 1, the one parameter there is. 8 fails at index 2 and 9 at index 3; if
         // a failed bind kept its place, both log lines would name index 2.
         select.BindInt(7).BindInt(8).BindInt(9);
         std::string indexes;
         // Cuts six characters from the closing quote of the SQL on, such as "' (2) ". The
         // trailing space of the last piece and the one before "code" make the double space in the
         // expected text.
         for (const std::string& line : log.Lines()) indexes += line.substr(line.find("' ("), 6);
         return indexes + " code=" + std::to_string(select.GetResultCode());
       },
       "' (2) ' (3)  code=25"},
      {"getters of an empty row leave the outputs; NULL text is empty",
       [](Traced& t) {
         std::string text = "kept";
         ByteVector blob("kept", 4);
         int64_t number = 7;
         // A default-made row has no columns behind it, so the chain must leave the three starting
         // values alone. A real row with a NULL column is different: there the "x" below is
         // replaced by an empty string.
         SQLiteRow().GetText(text).GetBlob(blob).GetInt64(number).GetBlobHeld(blob);
         std::string null = "x";
         SQLiteStatement select(t.db, "SELECT NULL");
         select.Step().GetText(null);
         return text + " " + std::to_string(blob.size()) + " " + std::to_string(number) + " '" +
                null + "'";
       },
       "kept 4 7 ''"},
      {"error text is empty without error",
       [](Traced& t) { return "'" + t.db.GetErrorText() + "'"; }, "''"},
      {"Close of a closed connection keeps the code",
       [](Traced& t) {
         t.Fail();
         // The code is that of Fail() even after a Close that succeeded, so an owner can still ask
         // what went wrong once the connection is gone.
         const bool first = t.db.Close();
         const bool second = t.db.Close();
         return Bool(first) + " " + Bool(second) + " code=" + std::to_string(t.db.GetResultCode());
       },
       "true false code=1299"},
      {"TableExists of a missing table clears an earlier error",
       [](Traced& t) {
         t.Fail();
         // Had the error blocked the lookup, the second call would return false as well; "false
         // true" shows that both really asked the database.
         const bool missing = t.db.TableExists("missing");
         const bool present = t.db.TableExists("t");
         return Bool(missing) + " " + Bool(present) +
                " code=" + std::to_string(t.db.GetResultCode());
       },
       "false true code=0"},
      {"a statement that ends well clears the code; Exec runs again",
       [](Traced& t) {
         t.Fail();
         { SQLiteStatement(t.db, "SELECT 1").Step(); }
         // The braces above destroy the statement before this Exec, so the code is already clear
         // although only one Step was made and the SELECT was never stepped to SQLITE_DONE.
         return Bool(t.db.Exec("INSERT INTO t VALUES(3)"));
       },
       "true"},
      {"a statement that failed to prepare leaves the code",
       [](Traced& t) {
         { SQLiteStatement broken(t.db, "SELECT nothing FROM nowhere"); }
         // The first statement is dropped unused and the connection stays at 0. The second is
         // stepped, and only then does its prepare error, 1 (SQLITE_ERROR), become the
         // connection's code.
         const std::string before = std::to_string(t.db.GetResultCode());
         SQLiteStatement broken(t.db, "SELECT nothing FROM nowhere");
         broken.StepAndReset();
         return before + " " + std::to_string(t.db.GetResultCode());
       },
       "0 1"},
  };
  for (const Case& c : cases) {
    Traced traced;
    EXPECT_EQ(c.run(traced), c.expected) << c.name;
  }
}

// A COMMIT that fails (here a deferred foreign key) must not pass for a
// commit: the transaction is rolled back, the code kept, the owner told.
TEST(SQLiteTest, FailedCommitRollsBackAndKeepsItsCode) {
  TempFolder folder;
  const std::string path = folder / "t.db";
  SQLite db(path);
  ASSERT_TRUE(db.Open());
  ASSERT_TRUE(
      db.Exec("PRAGMA foreign_keys=ON; CREATE TABLE p(id INTEGER PRIMARY KEY);"
              "CREATE TABLE c(p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  std::vector<bool> ends;
  db.SetTransactionEndHandler([&ends](bool committed) { ends.push_back(committed); });
  {
    SQLiteTransaction transaction(db);
    ASSERT_TRUE(transaction.HasBegun());
    EXPECT_TRUE(db.Exec("INSERT INTO c VALUES(5)"));
    // The transaction object is destroyed right after this. Its destructor must not end the
    // transaction a second time, which the single false in the list below confirms.
    EXPECT_FALSE(transaction.End());
  }
  EXPECT_EQ(db.GetResultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_FALSE(db.IsInTransaction());
  // Asks SQLite itself and not the wrapper's own state. A COMMIT refused for a deferred key leaves
  // the transaction open, so this holds only if a ROLLBACK followed.
  EXPECT_TRUE(sqlite3_get_autocommit(db.GetHandle()));
  // Without this the next transaction would not begin, since one on a connection in error runs
  // nothing.
  db.ClearError();
  {
    SQLiteTransaction transaction(db);
    EXPECT_TRUE(db.Exec("INSERT INTO p VALUES(1)"));
  }
  EXPECT_EQ(ends, (std::vector<bool>{false, true}));
  db.Close();
  // The row with 5 went with the rollback and the row of the second transaction stayed, hence 0
  // and 1.
  EXPECT_EQ(RunSqlite3(path, "SELECT (SELECT count(*) FROM c), (SELECT count(*) FROM p)"), "0|1\n");
}

TEST(SQLiteTest, FailuresAreLoggedWithNameSqlAndBothErrors) {
  TempFolder folder;
  const std::string path = folder / "t.db";
  SQLite db(path);
  ASSERT_TRUE(db.Open());
  LogCapture log;
  EXPECT_FALSE(db.Exec("SELEC 1"));
  // Needed for the CREATE TABLE further down, as Exec refuses to run while the connection is in
  // error.
  db.ClearError();
  SQLiteStatement broken(db, "SELECT x FROM nowhere");
  // Binding to a statement that was never prepared gives 21 (SQLITE_MISUSE), while the message
  // text is still that of the failed prepare.
  broken.BindText("a");
  // Succeeds without another ClearError: the failures of the broken statement have stayed out of
  // the connection's code.
  ASSERT_TRUE(db.Exec("CREATE TABLE t(a NOT NULL)"));
  SQLiteStatement insert(db, "INSERT INTO t VALUES(?)");
  insert.StepAndReset();  // nothing bound: NULL
  SQLite missing(folder / "no/such/folder.db");
  EXPECT_FALSE(missing.Open());
  // The whole list is compared, so an extra, missing or reordered line fails too. Only the open
  // has a system error to report, 2 (ENOENT); the others must show 0.
  EXPECT_EQ(
      log.Lines(),
      (std::vector<std::string>{
          "SQLITE[" + path +
              "]: sqlite3_exec failed for 'SELEC 1' - DB error: 1 (near \"SELEC\": syntax error), "
              "OS error: 0 (Success)",
          "SQLITE[" + path +
              "]: sqlite3_prepare_v2 failed for 'SELECT x FROM nowhere' - DB error: 1 (no such "
              "table: nowhere), OS error: 0 (Success)",
          "SQLITE[" + path +
              "]: sqlite3_bind_text_tstr failed for 'SELECT x FROM nowhere' (1) - DB error: 21 "
              "(no such table: nowhere), OS error: 0 (Success)",
          "SQLITE[" + path +
              "]: sqlite3_step failed for 'INSERT INTO t VALUES(?)' - DB error: 1299 (NOT NULL "
              "constraint failed: t.a), OS error: 0 (Success)",
          "SQLITE[" + folder / "no/such/folder.db" +
              "]: sqlite3_open failed - DB error: 14 (unable to open database file), OS error: 2 "
              "(No such file or directory)",
      }));
  EXPECT_TRUE(missing.HasError());
}

TEST(SQLiteTest, StatementsBindAndReadBack) {
  TempFolder folder;
  const std::string path = folder / "t.db";
  {
    SQLite db(path);
    ASSERT_TRUE(db.Open());
    ASSERT_TRUE(db.Exec("CREATE TABLE t(k TEXT NOT NULL, v BLOB NOT NULL, n INTEGER, m INTEGER)"));
    SQLiteTransaction transaction(db);
    SQLiteStatement insert(db, "INSERT INTO t VALUES(?,?,?,?)");
    // Three values that break careless handling: one with a zero byte inside, hence the explicit
    // length 3; an empty one, which must not turn into NULL, as the column forbids it; and one
    // that is not valid UTF-8.
    const std::vector<std::string> values = {std::string("a\0b", 3), "", "\xFF\xFE"};
    for (size_t i = 0; i < values.size(); ++i) {
      const std::string key = "key" + std::to_string(i);
      // The same statement serves each round, so StepAndReset must also send the next bind back to
      // the first parameter. For i = 1 the 64-bit value is -1099511627776, which a getter or bind
      // limited to 32 bits would lose.
      insert.BindText(key)
          .BindBlob(values[i].data(), values[i].size())
          .BindInt64(-static_cast<int64_t>(i) << 40)
          .BindInt(-static_cast<int32_t>(i))
          .StepAndReset();
      EXPECT_FALSE(db.HasError());
    }
    EXPECT_TRUE(transaction.End());
    SQLiteStatement select(db, "SELECT k, v, n, m FROM t ORDER BY k");
    size_t i = 0;
    while (SQLiteRow row = select.Step()) {
      std::string key;
      ByteVector value;
      int64_t big = 0;
      int32_t small = 0;
      row.GetText(key).GetBlob(value).GetInt64(big).GetInt(small);
      ASSERT_LT(i, values.size());
      EXPECT_EQ(key, "key" + std::to_string(i));
      EXPECT_EQ(std::string(value.begin(), value.end()), values[i]);
      EXPECT_EQ(big, -static_cast<int64_t>(i) << 40);
      EXPECT_EQ(small, -static_cast<int32_t>(i));
      ++i;
    }
    // Rules out a loop that stopped early: without it, a Step that returned no row at all would
    // pass.
    EXPECT_EQ(i, values.size());
    // The blob getter for a holder of the connection's mutex reads the same.
    SQLiteStatement held(db, "SELECT v, n FROM t ORDER BY k");
    // SQLite's connection mutex is recursive, so Step can take it again on this thread while it is
    // held here.
    sqlite3_mutex_enter(sqlite3_db_mutex(db.GetHandle()));
    i = 0;
    while (SQLiteRow row = held.Step()) {
      // Both outputs start with values no row contains, so a getter that skipped the empty blob or
      // the zero would be caught.
      ByteVector value("stale", 5);
      int64_t big = 1;
      row.GetBlobHeld(value).GetInt64(big);
      ASSERT_LT(i, values.size());
      EXPECT_EQ(std::string(value.begin(), value.end()), values[i]);
      EXPECT_EQ(big, -static_cast<int64_t>(i) << 40);
      ++i;
    }
    sqlite3_mutex_leave(sqlite3_db_mutex(db.GetHandle()));
    EXPECT_EQ(i, values.size());
    EXPECT_FALSE(db.HasError());
  }
  // For key1 the type is what matters: a NULL would print the same empty hex but "null" as its
  // type.
  EXPECT_EQ(RunSqlite3(path, "SELECT k, hex(v), typeof(v) FROM t ORDER BY k"),
            "key0|610062|blob\nkey1||blob\nkey2|FFFE|blob\n");
}

// The agent's databases: 0600 from their creation, and its alone while
// open (exclusive locking), so another reader waits until they are closed.
TEST(SQLiteTest, ReadWriteOpensArePrivateAndExclusive) {
  TempFolder folder;
  const std::string path = folder / "t.db";
  SQLite db(path);
  ASSERT_TRUE(db.Open());
  ASSERT_TRUE(db.Exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES(1)"));
  // The -wal file is checked while the connection is open, as SQLite normally removes it when the
  // last connection closes.
  for (const std::string& file : {path, path + "-wal"}) {
    struct stat status = {};
    ASSERT_EQ(stat(file.c_str(), &status), 0) << file;
    EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
  }
  EXPECT_NE(RunTool({"sqlite3", path, "SELECT count(*) FROM t"}).output, "1\n");
  EXPECT_TRUE(db.Close());
  EXPECT_EQ(RunSqlite3(path, "SELECT count(*) FROM t"), "1\n");
}

// Read-only opens as a URI with parameters: a path with URI characters in it
// still names the file.
TEST(SQLiteTest, ImmutableOpenOfAnAwkwardPath) {
  TempFolder folder;
  // In a URI "?" starts the parameters, "#" the fragment and "%" an escape. Pasted in unescaped,
  // this path would end after "a ".
  const std::string path = folder / "a ?b#c%d.db";
  RunSqlite3(path, "CREATE TABLE t(a); INSERT INTO t VALUES(42)");
  SQLite db(path);
  ASSERT_TRUE(db.OpenV2(SQLITE_OPEN_READONLY, nullptr, "immutable=1"));
  int32_t value = 0;
  { SQLiteStatement(db, "SELECT a FROM t").Step().GetInt(value); }
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(db.Exec("INSERT INTO t VALUES(1)"));
  // Masked to the primary code, as the connection reports extended ones.
  EXPECT_EQ(db.GetResultCode() & 0xFF, SQLITE_READONLY);
}

// A database beneath a held folder root whose folder is swapped for a link
// to a folder outside after the open, or which finds links at its journal's
// names: every file of the connection stays in the folder it opened, and
// nothing is made or changed outside.
TEST(SQLiteTest, ADatabaseBeneathAHeldRootMakesItsFilesOnlyInTheFolderItOpened) {
  // The modes treat their journal differently: it is deleted, kept as a separate log, cut to zero
  // length, or left in place with its header overwritten.
  for (const char* mode : {"DELETE", "WAL", "TRUNCATE", "PERSIST"}) {
    SCOPED_TRACE(mode);
    TempFolder work;
    const std::string root = work / "root";
    const std::string outside = work / "outside";
    for (const std::string& folder : {root, root + "/.sync", outside}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    }
    const FolderRootHold hold(root);
    {
      SQLite db(root + "/.sync/d.db");
      ASSERT_TRUE(db.Open()) << db.GetErrorText();
      ASSERT_TRUE(db.Exec(std::string("PRAGMA journal_mode = ") + mode));
      // From here on the old path leads outside. A journal opened by that path during the writes
      // below would appear there, while the database itself sits in the renamed folder.
      ASSERT_EQ(rename((root + "/.sync").c_str(), (root + "/held").c_str()), 0);
      ASSERT_EQ(symlink(outside.c_str(), (root + "/.sync").c_str()), 0);
      EXPECT_TRUE(db.Exec("CREATE TABLE t(a)"));
      EXPECT_TRUE(db.Exec("INSERT INTO t VALUES(7)"));
      db.Close();
    }
    EXPECT_EQ(ListNames(outside), std::vector<std::string>{});
    EXPECT_EQ(RunSqlite3(root + "/held/d.db", "SELECT a FROM t"), "7\n");
    // The start-up load's read-only open reaches it the same way.
    SQLite reader(root + "/held/d.db");
    ASSERT_TRUE(reader.OpenV2(SQLITE_OPEN_READONLY, SQLiteVFS::kWholeFileName, "immutable=1"))
        << reader.GetErrorText();
    int64_t value = 0;
    {
      // The inner scope destroys the query before the reader is closed.
      SQLiteStatement query(reader, "SELECT a FROM t");
      query.Step().GetInt64(value);
    }
    EXPECT_EQ(value, 7);
    reader.Close();

    // Opened again through the link: refused, nothing made outside.
    SQLite again(root + "/.sync/d.db");
    EXPECT_FALSE(again.Open());
    EXPECT_EQ(ListNames(outside), std::vector<std::string>{});
  }
}

TEST(SQLiteTest, LinksAtADatabasesJournalNamesBeneathAHeldRootAreNotFollowed) {
  for (const char* name : {"d.db", "d.db-journal", "d.db-wal"}) {
    SCOPED_TRACE(name);
    TempFolder work;
    const std::string root = work / "root";
    const std::string outside = work / "outside";
    for (const std::string& folder : {root, root + "/.sync", outside}) {
      ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
    }
    // The target x does not exist, so following the link with a creating open would leave a new
    // file in the outside folder, which the listing below would show.
    ASSERT_EQ(symlink((outside + "/x").c_str(), (root + "/.sync/" + name).c_str()), 0);
    const FolderRootHold hold(root);
    SQLite db(root + "/.sync/d.db");
    // Whether the open succeeds is left free, since the link may stand at the database's own name.
    // Only the outside folder has to stay empty.
    if (db.Open()) {
      // The -wal name comes into use only in WAL mode, so that case has to switch to it for its
      // link to be met.
      db.Exec(std::strcmp(name, "d.db-wal") == 0 ? "PRAGMA journal_mode = WAL"
                                                 : "PRAGMA journal_mode = DELETE");
      db.Exec("CREATE TABLE t(a)");
      db.Exec("INSERT INTO t VALUES(7)");
    }
    db.Close();
    EXPECT_EQ(ListNames(outside), std::vector<std::string>{});
  }
}

}  // namespace
