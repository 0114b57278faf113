#include "fs/storage/FSAclStorage.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "FolderDbFixture.h"
#include "fs/ShareContext.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "support/LogCapture.h"
#include "util/Sha1Digest.h"

namespace {

ByteVector Sha1Of(const ByteVector& bytes) {
  return Sha1Digest(bytes);
}

ByteVector Sha256Of(const ByteVector& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  return ByteVector(digest, sizeof(digest));
}

ByteVector Concat(const std::vector<ByteVector>& parts) {
  ByteVector all;
  for (const ByteVector& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

ByteVector BytesOf(const std::string& text) {
  return ByteVector(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

const std::string kRootAcl = "d3:gidi0e2:gn4:root4:permi420e4:typei0e3:uidi0e2:un4:roote";

class FSAclStorageTest : public FolderDbFixture {
 protected:
  // Rows of fs_acl written by the command line: key (hex) -> value (text).
  void WriteRows(const std::vector<std::pair<std::string, std::string>>& rows) {
    Save();
    std::string sql = "DELETE FROM fs_acl;";
    for (const auto& [key, value] : rows) {
      sql += "INSERT INTO fs_acl VALUES(x'" + key + "', CAST('" + value + "' AS BLOB));";
    }
    Sql(sql);
    Open();
  }

  static std::string PosixAcl(uint32_t perm) {
    return "d3:gidi0e2:gn0:4:permi" + std::to_string(perm) + "e4:typei0e3:uidi0e2:un0:e";
  }
};

TEST_F(FSAclStorageTest, AnAclIsStoredOnceUnderTheRowItsBencodedFormKeys) {
  FSAclStorage storage(key_, db_.get());
  ShareContext share;
  std::unique_ptr<FSAclBase> root = std::make_unique<FSAclPosix>(0, 0, 420, "root", "root");
  const auto [id, stored] = storage.AddAcl(root, share);
  EXPECT_EQ(id, 0u);
  EXPECT_EQ(root, nullptr) << "a new ACL is taken over";
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(storage.GetAcl(0), stored);

  // An equal ACL gets the stored id and stays with its caller.
  std::unique_ptr<FSAclBase> again = std::make_unique<FSAclPosix>(0, 0, 420, "root", "root");
  EXPECT_EQ(storage.AddAcl(again, share), std::make_pair(0u, stored));
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(storage.AddAcl(FSAclPosix(0600)), 1u);
  EXPECT_EQ(storage.AddAcl(FSAclPosix(0600)), 1u);

  EXPECT_EQ(storage.GetAclDigest(0), Sha1Of(BytesOf(kRootAcl)));
  EXPECT_EQ(storage.GetAclBytes(0), BytesOf(kRootAcl));
  EXPECT_EQ(storage.GetAclDict(0).AsDict().GetInt("perm", 0), 420);
  EXPECT_NE(storage.GetAclText(0).find("\"root\""), std::string::npos);
  const std::vector<const BencEntity*> dicts = storage.GetAclsFrom(1);
  ASSERT_EQ(dicts.size(), 1u);
  EXPECT_EQ(dicts[0]->AsDict().GetInt("perm", 0), 0600);
  EXPECT_TRUE(storage.GetAclsFrom(2).empty());

  Save();
  EXPECT_EQ(Sql("SELECT hex(key), CAST(value AS TEXT) FROM fs_acl ORDER BY key"),
            "00000000|" + kRootAcl + "\n01000000|" + PosixAcl(0600) + "\n");
}

TEST_F(FSAclStorageTest, UnknownIdsReadAsNothing) {
  FSAclStorage storage(key_);
  storage.AddAcl(FSAclPosix(0600));
  for (uint32_t id : {1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(storage.GetAcl(id), nullptr);
    EXPECT_TRUE(storage.GetAclText(id).empty());
    EXPECT_TRUE(storage.GetAclDigest(id).empty());
    EXPECT_TRUE(storage.GetAclBytes(id).empty());
    EXPECT_TRUE(storage.GetAclDict(id).IsDict());
    EXPECT_TRUE(storage.GetAclDict(id).GetMapUnchecked().empty());
  }
}

TEST_F(FSAclStorageTest, ListHashesUseTheFolderKeysAlgorithm) {
  struct Case {
    int32_t algorithm;
    const char* emptyHash;
    ByteVector (*digest)(const ByteVector&);
  };
  const Case cases[] = {
      {1, "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709", Sha1Of},
      {2, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", Sha256Of},
  };
  for (const Case& c : cases) {
    auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), c.algorithm);
    FSAclStorage storage(key);
    const auto [last, hash] = storage.GetTableInfo();
    EXPECT_EQ(last, -1) << c.algorithm;
    EXPECT_EQ(hash.ToString(), c.emptyHash);

    const ByteVector first = Sha1Of(BytesOf(PosixAcl(0600)));
    const ByteVector second = Sha1Of(BytesOf(PosixAcl(0644)));
    storage.AddAcl(FSAclPosix(0600));
    EXPECT_EQ(storage.GetTableInfo(), std::make_pair(0, c.digest(first))) << c.algorithm;
    storage.AddAcl(FSAclPosix(0644));
    EXPECT_EQ(storage.GetTableInfo(), std::make_pair(1, c.digest(Concat({first, second}))));
    EXPECT_EQ(storage.HashOfIds({1, 0}), c.digest(Concat({second, first})));
    EXPECT_EQ(storage.HashOfIds({}), c.digest(ByteVector()));
    // A list naming an id the table does not have matches no peer's hash.
    EXPECT_TRUE(storage.HashOfIds({0, 2}).empty()) << c.algorithm;
    EXPECT_TRUE(storage.HashOfIds({0xFFFFFFFF}).empty()) << c.algorithm;
  }
}

TEST_F(FSAclStorageTest, ARestartKeepsTheIdsOfEqualAcls) {
  {
    FSAclStorage storage(key_, db_.get());
    storage.AddAcl(FSAclPosix(0600));
    storage.AddAcl(FSAclPosix(0644));
  }
  Save();
  Open();
  FSAclStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(loaded.AddAcl(FSAclPosix(0644)), 1u);
  EXPECT_EQ(loaded.AddAcl(FSAclPosix(0755)), 2u);
  EXPECT_EQ(loaded.GetTableInfo().first, 2);
}

TEST_F(FSAclStorageTest, AGapDropsTheGreaterIdsWithALineEach) {
  WriteRows(
      {{"00000000", PosixAcl(0600)}, {"01000000", PosixAcl(0644)}, {"03000000", PosixAcl(0755)}});
  LogCapture log(0xFFFFFFFF);
  FSAclStorage storage(key_, db_.get());
  EXPECT_TRUE(storage.Load());
  const std::string tag = key_->GetLogTag().ToString();
  EXPECT_TRUE(log.Contains("DB[" + tag +
                           "][fs_acl]: id 2 is missing from db, will erase greater "
                           "values"));
  FSAclPosix dropped(0755);
  EXPECT_TRUE(log.Contains("DB[" + tag + "][fs_acl]: removing acl 3: \"" +
                           dropped.GetDict().ToJson() + "\""));
  EXPECT_EQ(
      storage.GetTableInfo(),
      std::make_pair(
          1, Sha256Of(Concat({Sha1Of(BytesOf(PosixAcl(0600))), Sha1Of(BytesOf(PosixAcl(0644)))}))));
  EXPECT_EQ(storage.GetAcl(3), nullptr);
  // The dropped ACL is new again, under the first free id.
  EXPECT_EQ(storage.AddAcl(dropped), 2u);
}

TEST_F(FSAclStorageTest, RowsThatMakeNoAclAreSkipped) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> rows;
    int32_t last;
    bool databaseError;
  };
  const Case cases[] = {
      {"an integer", {{"00000000", PosixAcl(0600)}, {"01000000", "i7e"}}, 0, false},
      {"not bencoded", {{"00000000", "d3:gid"}, {"01000000", PosixAcl(0600)}}, -1, false},
      {"a two-byte key", {{"00000000", PosixAcl(0600)}, {"0100", PosixAcl(0644)}}, 0, true},
  };
  for (const Case& c : cases) {
    WriteRows(c.rows);
    LogCapture log(0xFFFFFFFF);
    FSAclStorage storage(key_, db_.get());
    EXPECT_EQ(storage.Load(), !c.databaseError) << c.name;
    EXPECT_TRUE(log.Contains("assert failed")) << c.name;
    EXPECT_EQ(storage.GetTableInfo().first, c.last) << c.name;
    db_->GetMainDb().ClearError();
  }
}

TEST_F(FSAclStorageTest, EqualRowsUnderTwoIdsBothLoad) {
  WriteRows({{"00000000", PosixAcl(0600)}, {"01000000", PosixAcl(0600)}});
  FSAclStorage storage(key_, db_.get());
  ASSERT_TRUE(storage.Load());
  EXPECT_EQ(storage.GetTableInfo().first, 1);
  EXPECT_EQ(storage.AddAcl(FSAclPosix(0600)), 1u);
}

}  // namespace
