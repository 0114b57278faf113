#include "fs/storage/ErrorStorage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "FolderDbFixture.h"
#include "support/LogCapture.h"

namespace {

class ErrorStorageTest : public FolderDbFixture {
 protected:
  ErrorInfo Error(const std::string& message, SYNC_ERROR code, int32_t systemError,
                  int32_t httpCode) {
    ErrorInfo error(code, message);
    error.system_error = systemError;
    error.http_code = httpCode;
    return error;
  }
};

TEST_F(ErrorStorageTest, ErrorsAreStoredAsBencodedRowsByIdAndNoErrorIsNotStored) {
  ErrorStorage storage(key_, db_.get());
  struct Case {
    ErrorInfo error;
    int32_t id;
  };
  const Case cases[] = {
      {Error("boom", 0, ENOENT, 200), 0}, {Error("", 1000000000118, 0, 200), 1},
      {Error("", 0, 0, 204), -1},  // no error: stored nowhere
      {Error("", 0, 0, 300), 2},          {Error("", 0, 0, 199), 3},
      {Error("boom", 0, ENOENT, 200), 0},  // the same value: the same id, no second row
  };
  for (const Case& c : cases) {
    const auto [id, stored] = storage.AddError(c.error);
    EXPECT_EQ(id, c.id) << c.error.ToString();
    ASSERT_NE(stored, nullptr);
    if (id >= 0) {
      EXPECT_EQ(storage.GetError(id), stored);
    }
  }
  EXPECT_EQ(storage.GetCount(), 4u);
  EXPECT_EQ(storage.GetError(static_cast<uint32_t>(-1)), nullptr);
  EXPECT_EQ(storage.GetError(4), nullptr);
  Save();
  EXPECT_EQ(Sql("SELECT hex(key), CAST(value AS TEXT) FROM fs_error ORDER BY key"),
            "00000000|d9:http_codei200e7:message4:boom10:sync_errori0e12:system_errori2ee\n"
            "01000000|d9:http_codei200e7:message0:10:sync_errori1000000000118e12:system_errori0ee\n"
            "02000000|d9:http_codei300e7:message0:10:sync_errori0e12:system_errori0ee\n"
            "03000000|d9:http_codei199e7:message0:10:sync_errori0e12:system_errori0ee\n");
}

TEST_F(ErrorStorageTest, NothingIsQueuedBeforeADatabaseIsAttached) {
  ErrorStorage storage(key_);
  EXPECT_EQ(storage.AddError(Error("early", 0, EIO, 200)).first, 0);
  storage.SetDb(db_.get());
  EXPECT_EQ(storage.AddError(Error("late", 0, EIO, 200)).first, 1);
  Save();
  EXPECT_EQ(Sql("SELECT hex(key) FROM fs_error"), "01000000\n");
}

TEST_F(ErrorStorageTest, LoadKeepsTheWhole64BitCodeAndHandsOutNewIds) {
  {
    ErrorStorage storage(key_, db_.get());
    storage.AddError(Error("big", 1000000000118, 5, 200));
    storage.AddError(Error("", 0, 0, 503));
    Save();
  }
  Open();
  ErrorStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  ASSERT_EQ(loaded.GetCount(), 2u);
  EXPECT_EQ(loaded.GetError(0)->sync_error, 1000000000118);
  EXPECT_EQ(loaded.GetError(0)->message, "big");
  EXPECT_EQ(loaded.GetError(0)->system_error, 5);
  EXPECT_EQ(loaded.GetError(1)->http_code, 503);
  // Loaded values are not looked up by value: the same error again is new.
  EXPECT_EQ(loaded.AddError(Error("big", 1000000000118, 5, 200)).first, 2);
}

TEST_F(ErrorStorageTest, StoredRowsOfOtherShapesLoadAsTheirValuesSay) {
  struct Case {
    const char* name;
    const char* value;
    SYNC_ERROR code;
    int32_t http;
  };
  // Older agents wrote the code's low 32 bits: 1000000000118 as -727379850.
  const Case cases[] = {
      {"32-bit code of a named error", "d10:sync_errori-727379850ee", 1000000000118, 0},
      {"code -1", "d10:sync_errori-1ee", -1, 0},
      {"no code", "d9:http_codei500ee", 0, 500},
      {"64-bit code", "d10:sync_errori1000000000110ee", 1000000000110, 0},
  };
  Save();
  std::string insert;
  for (size_t i = 0; i < std::size(cases); ++i) {
    insert += "INSERT INTO fs_error VALUES(x'0" + std::to_string(i) + "000000', CAST('" +
              cases[i].value + "' AS BLOB));";
  }
  Sql(insert);
  Open();
  ErrorStorage storage(key_, db_.get());
  ASSERT_TRUE(storage.Load());
  ASSERT_EQ(storage.GetCount(), std::size(cases));
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(storage.GetError(i)->sync_error, cases[i].code) << cases[i].name;
    EXPECT_EQ(storage.GetError(i)->http_code, cases[i].http) << cases[i].name;
  }
}

TEST_F(ErrorStorageTest, AGapDropsTheGreaterIdsWhichAreHandedOutAgain) {
  Save();
  Sql("INSERT INTO fs_error VALUES(x'00000000', CAST('d7:message1:ae' AS BLOB));"
      "INSERT INTO fs_error VALUES(x'01000000', CAST('d7:message1:be' AS BLOB));"
      "INSERT INTO fs_error VALUES(x'03000000', CAST('d7:message1:de' AS BLOB));");
  Open();
  LogCapture log(0xFFFFFFFF);
  ErrorStorage storage(key_, db_.get());
  EXPECT_TRUE(storage.Load());
  EXPECT_EQ(storage.GetCount(), 2u);
  EXPECT_TRUE(log.Contains("DB[" + key_->GetTag() +
                           "][fs_error]: id 2 is missing from db, will erase greater values"));
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(storage.AddError(Error("c", 0, EIO, 200)).first, 2);
  Save();
  // Row 3 stays until id 3 is handed out again.
  EXPECT_EQ(Sql("SELECT hex(key), CAST(value AS TEXT) FROM fs_error WHERE key >= x'02'"),
            "02000000|d9:http_codei200e7:message1:c10:sync_errori0e12:system_errori5ee\n"
            "03000000|d7:message1:de\n");
}

// Rows this agent never writes: each is left out with a non-fatal assertion;
// a damaged one also puts the folder's database in error. The agent goes on.
TEST_F(ErrorStorageTest, DamagedRowsAreSkipped) {
  struct Case {
    const char* name;
    const char* key;
    const char* value;
    size_t count;
    bool databaseError;
  };
  const Case cases[] = {
      {"integer instead of a dictionary", "02000000", "i5e", 2, false},
      {"not bencoded", "02000000", "zz", 2, false},
      {"3-byte key", "010000", "d7:message1:xe", 2, true},
      {"8-byte key", "0100000000000000", "d7:message1:xe", 2, true},
      {"id far beyond the rows", "FFFFFFFF", "d7:message1:xe", 2, true},
  };
  for (const Case& c : cases) {
    Save();
    Sql(std::string("DELETE FROM fs_error;"
                    "INSERT INTO fs_error VALUES(x'00000000', CAST('d7:message1:ae' AS BLOB));"
                    "INSERT INTO fs_error VALUES(x'01000000', CAST('d7:message1:be' AS BLOB));"
                    "INSERT INTO fs_error VALUES(x'") +
        c.key + "', CAST('" + c.value + "' AS BLOB));");
    Open();
    LogCapture log(0xFFFFFFFF);
    ErrorStorage storage(key_, db_.get());
    EXPECT_EQ(storage.Load(), !c.databaseError) << c.name;
    EXPECT_EQ(db_->GetMainDb().HasError(), c.databaseError) << c.name;
    EXPECT_TRUE(log.Contains("assert failed")) << c.name;
    EXPECT_EQ(storage.GetCount(), c.count) << c.name;
    EXPECT_EQ(storage.GetError(0)->message, "a") << c.name;
    db_->GetMainDb().ClearError();
  }
}

}  // namespace
