#include "fs/storage/ConversionTableStorage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FolderDbFixture.h"
#include "fs/ShareContext.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "support/LogCapture.h"

namespace {

constexpr uint32_t kOwners = ConversionTableStorage::kOwnerRow;
constexpr uint32_t kAcls = ConversionTableStorage::kAclRow;

PeerID PeerOf(char fill) {
  return PeerID::FromBytes(std::string(PeerID::kSize, fill).data(), PeerID::kSize);
}

class ConversionTableStorageTest : public FolderDbFixture {
 protected:
  ConversionTableStorageTest() {
    share_.key = key_;
    share_.peerIds = std::make_shared<PeerIDStorage>(key_);
    share_.acls = std::make_shared<FSAclStorage>(key_);
    share_.peerIds->Add(PeerOf('B'));
    share_.peerIds->Add(PeerOf('C'));
    share_.acls->AddAcl(FSAclPosix(0600));
    share_.acls->AddAcl(FSAclPosix(0644));
  }

  // Rows of conversion_table written by the command line: key, value (hex).
  void WriteRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    Save();
    std::string sql = "DELETE FROM conversion_table;";
    for (const auto& [key, value] : rows) {
      sql += "INSERT INTO conversion_table VALUES(x'" + key + "', x'" + value + "');";
    }
    Sql(sql);
    Open();
  }

  ShareContext share_;
};

// A column grows one position at a time; a position further out would leave
// a gap of numbers nobody set.
TEST_F(ConversionTableStorageTest, ColumnsGrowByOneAndRowsStayApart) {
  ConversionTableStorage tables(key_);
  const ByteVector emptyList = tables.GetTableInfo(kOwners, 0).second;
  EXPECT_EQ(emptyList.ToString(),
            "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855");
  EXPECT_TRUE(tables.Set(kOwners, 3, 7, 0));
  struct Case {
    const char* name;
    uint32_t column;
    uint32_t position;
    int64_t value;
  };
  const Case cases[] = {
      {"the set value", 3, 0, 7},
      {"past the column's end", 3, 1, -1},
      {"a column made empty before it", 2, 0, -1},
      {"a column never made", 4, 0, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tables.Get(kOwners, c.position, c.column), c.value) << c.name;
  for (uint32_t column : {0u, 1u, 2u, 5u}) {
    EXPECT_EQ(tables.GetTableInfo(kOwners, column), std::make_pair(-1, emptyList)) << column;
  }
  EXPECT_EQ(tables.Get(kAcls, 0, 3), -1) << "rows keep their own columns";

  EXPECT_TRUE(tables.Set(kOwners, 3, 9, 1)) << "appends";
  EXPECT_TRUE(tables.Set(kOwners, 3, 8, 0)) << "replaces";
  EXPECT_FALSE(tables.Set(kOwners, 3, 5, 3)) << "two past the end";
  EXPECT_EQ(tables.Get(kOwners, 0, 3), 8);
  EXPECT_EQ(tables.Get(kOwners, 1, 3), 9);
  EXPECT_EQ(tables.GetTableInfo(kOwners, 3), std::make_pair(1, emptyList));
}

TEST_F(ConversionTableStorageTest, ACheckedColumnKeepsThePeersHashOnlyWhenItsListMatches) {
  const ByteVector peersHash = share_.peerIds->HashOfIndexes({2, 0});
  const ByteVector aclsHash = share_.acls->HashOfIds({1, 0});
  struct Case {
    const char* name;
    uint32_t row;
    std::vector<uint32_t> ids;
    ByteVector reported;
    bool matches;
  };
  const Case cases[] = {
      {"owner indexes in the peer's order", kOwners, {2, 0}, peersHash, true},
      {"ACL ids in the peer's order", kAcls, {1, 0}, aclsHash, true},
      {"another order", kOwners, {0, 2}, peersHash, false},
      {"a hash of another length", kAcls, {1, 0}, ByteVector(aclsHash.data(), 20), false},
      {"an owner index beyond the table", kOwners, {2, 3}, ByteVector(), false},
      {"an ACL id beyond the table", kAcls, {1, 7}, ByteVector(), false},
  };
  for (const Case& c : cases) {
    ConversionTableStorage tables(key_);
    const ByteVector emptyList = tables.GetTableInfo(c.row, 1).second;
    for (uint32_t position = 0; position < c.ids.size(); ++position) {
      ASSERT_TRUE(tables.Set(c.row, 1, c.ids[position], position));
    }
    EXPECT_EQ(tables.VerifyTable(share_, c.row, 1, c.reported), c.matches) << c.name;
    const auto [last, hash] = tables.GetTableInfo(c.row, 1);
    if (c.matches) {
      EXPECT_EQ(last, static_cast<int32_t>(c.ids.size()) - 1) << c.name;
      EXPECT_EQ(hash, c.reported) << c.name;
    } else {
      EXPECT_EQ(last, -1) << c.name << ": the column starts over";
      EXPECT_EQ(hash, emptyList) << c.name;
    }
  }
}

TEST_F(ConversionTableStorageTest, ConfirmedColumnsAreWrittenAndLoadBack) {
  const ByteVector aclsHash = share_.acls->HashOfIds({1, 0});
  {
    ConversionTableStorage tables(key_, db_.get());
    tables.Set(kAcls, 2, 1, 0);
    tables.Set(kAcls, 2, 0, 1);
    ASSERT_TRUE(tables.VerifyTable(share_, kAcls, 2, aclsHash));
    tables.SaveTable(kAcls, 2);
    tables.SaveTable(kAcls, 9);
  }
  Save();
  EXPECT_EQ(Sql("SELECT hex(key), hex(value) FROM conversion_table"),
            "0100000002000000|" + aclsHash.ToString() + "0100000000000000\n");
  Open();
  ConversionTableStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.GetTableInfo(kAcls, 2), std::make_pair(1, aclsHash));
  EXPECT_EQ(loaded.Get(kAcls, 0, 2), 1);
  EXPECT_EQ(loaded.Get(kAcls, 1, 2), 0);
}

TEST_F(ConversionTableStorageTest, DamagedRowsAreSkipped) {
  const std::string hash(64, 'A');
  const std::string column1 = "0000000001000000";
  struct Case {
    const char* name;
    std::string key;
    std::string value;
    int32_t last;  // of row 0, column 1
    bool databaseError;
  };
  const Case cases[] = {
      {"exactly the hash", column1, hash, -1, false},
      {"the hash and one id", column1, hash + "05000000", 0, false},
      {"the hash and six bytes", column1, hash + "050000000600", -1, false},
      {"shorter than the hash", column1, hash.substr(8), -1, false},
      {"row 2", "0200000001000000", hash + "05000000", -1, false},
      {"a four-byte key", "00000000", hash + "05000000", -1, true},
      {"a column far beyond the rows", "00000000FFFFFF7F", hash + "05000000", -1, true},
  };
  for (const Case& c : cases) {
    WriteRows({{c.key, c.value}});
    LogCapture log(0xFFFFFFFF);
    ConversionTableStorage tables(key_, db_.get());
    EXPECT_EQ(tables.Load(), !c.databaseError) << c.name;
    EXPECT_EQ(tables.GetTableInfo(kOwners, 1).first, c.last) << c.name;
    EXPECT_EQ(log.Contains("assert failed"), c.last < 0 && c.value != hash) << c.name;
    db_->GetMainDb().ClearError();
  }
}

}  // namespace
