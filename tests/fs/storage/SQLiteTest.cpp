#include "fs/storage/SQLite.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"

namespace {

TEST(SQLiteTest, TableNamesAreBoundNotFormatted) {
  TempFolder folder;
  const std::string path = folder / "t.db";
  RunSqlite3(path, "CREATE TABLE \"it's\"(a); CREATE TABLE plain(a);");
  SQLite db;
  ASSERT_TRUE(db.Open(path));
  struct Case {
    const char* name;
    bool exists;
  };
  for (const Case& c : {Case{"it's", true}, Case{"plain", true}, Case{"missing", false},
                        Case{"x' OR '1'='1", false}, Case{"plain' --", false}}) {
    bool exists = !c.exists;
    EXPECT_TRUE(db.CheckTableExists(c.name, exists)) << c.name;
    EXPECT_EQ(exists, c.exists) << c.name;
  }
  EXPECT_FALSE(db.HasError());
}

TEST(SQLiteTest, FailuresStayRecordedUntilCleared) {
  TempFolder folder;
  SQLite db;
  ASSERT_TRUE(db.Open(folder / "t.db"));
  EXPECT_EQ(db.GetName(), folder / "t.db");
  EXPECT_TRUE(db.Exec("CREATE TABLE t(a INTEGER NOT NULL)"));
  EXPECT_FALSE(db.Exec("INSERT INTO t VALUES(NULL)"));
  EXPECT_TRUE(db.HasError());
  EXPECT_EQ(db.GetResultCode() & 0xFF, 19);  // SQLITE_CONSTRAINT
  EXPECT_NE(db.GetLastErrorText().find("NOT NULL"), std::string::npos) << db.GetLastErrorText();
  EXPECT_TRUE(db.Exec("INSERT INTO t VALUES(1)"));
  EXPECT_TRUE(db.HasError());
  db.ClearError();
  EXPECT_FALSE(db.HasError());

  SQLiteStatement broken(db, "SELECT nothing FROM nowhere");
  EXPECT_FALSE(broken.IsPrepared());
  EXPECT_FALSE(broken.Step());
  EXPECT_TRUE(db.HasError());

  SQLite missing;
  EXPECT_FALSE(missing.Open(folder / "no/such/folder.db"));
  EXPECT_TRUE(missing.HasError());
}

TEST(SQLiteTest, StatementsBindAndReadBack) {
  TempFolder folder;
  const std::string path = folder / "t.db";
  {
    SQLite db;
    ASSERT_TRUE(db.Open(path));
    ASSERT_TRUE(db.Exec("CREATE TABLE t(k BLOB NOT NULL, v BLOB NOT NULL, n INTEGER)"));
    SQLiteTransaction transaction(db);
    SQLiteStatement insert(db, "INSERT INTO t VALUES(?,?,?)");
    const std::vector<std::string> values = {std::string("a\0b", 3), "", "\xFF\xFE"};
    for (size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(insert.BindText(1, "key" + std::to_string(i)));
      EXPECT_TRUE(insert.BindBlob(2, values[i].data(), values[i].size()));
      EXPECT_TRUE(insert.BindInt64(3, -static_cast<int64_t>(i)));
      EXPECT_TRUE(insert.StepAndReset());
    }
    EXPECT_TRUE(transaction.End());
    SQLiteStatement select(db, "SELECT k, v, n FROM t ORDER BY k");
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_TRUE(select.Step());
      EXPECT_EQ(select.GetText(0), "key" + std::to_string(i));
      const auto [data, length] = select.GetBlob(1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), length), values[i]);
      EXPECT_EQ(select.GetInt64(2), -static_cast<int64_t>(i));
    }
    EXPECT_FALSE(select.Step());
    EXPECT_FALSE(db.HasError());
  }
  // Committed and released: another process reads the rows.
  EXPECT_EQ(RunSqlite3(path, "SELECT k, hex(v) FROM t ORDER BY k"),
            "key0|610062\nkey1|\nkey2|FFFE\n");
}

}  // namespace
