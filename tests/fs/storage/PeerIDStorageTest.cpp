/*
 * These tests check a table that numbers peer ids, one index for each id, as it is kept in memory
 * and in the rows of peer_id. A storage starts with the folder key's id at index 0, Add appends
 * the next one, and Load replaces that start with the stored rows. Tests that need particular
 * rows, damaged ones among them, write them with SQL first and then open a new storage on them.
 * The table is compared through GetTableInfo, which gives the last index and a digest of the ids,
 * and through look-ups by index, full id and short id.
 */
#include "fs/storage/PeerIDStorage.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <string>
#include <vector>

#include "FolderDbFixture.h"
#include "support/LogCapture.h"

namespace {

PeerID StoredPeerOf(char fill) {
  return PeerID::FromBytes(std::string(PeerID::kSize, fill).data(), PeerID::kSize);
}

// An id whose bytes 12 to 19 (its short id) are those of shortIdFill.
PeerID CollidingWith(char fill, char shortIdFill) {
  std::string bytes(PeerID::kSize, fill);
  bytes.replace(12, 8, 8, shortIdFill);
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

// Hashes the raw bytes of the ids joined in the order given, with nothing between them. The
// expected digests of a whole table therefore have to list the ids by index, from 0 upwards.
ByteVector Sha256Of(const std::vector<PeerID>& ids) {
  std::string bytes;
  for (const PeerID& id : ids)
    bytes.append(reinterpret_cast<const char*>(id.data()), PeerID::kSize);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return ByteVector(digest, sizeof(digest));
}

std::string Hex(const PeerID& id) {
  return id.ToHex();
}

class PeerIDStorageTest : public FolderDbFixture {
 protected:
  // Rows of peer_id written by the command line, index -> id.
  void WriteRows(const std::vector<std::pair<std::string, PeerID>>& rows) {
    // Save has to come before the SQL and Open after it, so that a storage made on db_ afterwards
    // loads these rows. The keys are the index as four bytes in hexadecimal, lowest byte first:
    // index 1 is 01000000. Rows already in the table are deleted, so a test gets just the ones it
    // lists.
    Save();
    std::string sql = "DELETE FROM peer_id;";
    for (const auto& [key, id] : rows) {
      sql += "INSERT INTO peer_id VALUES(x'" + key + "', x'" + Hex(id) + "');";
    }
    Sql(sql);
    Open();
  }
};

TEST_F(PeerIDStorageTest, ANewStorageHoldsTheFolderKeysIdAtIndexZero) {
  // The key's algorithm chooses the table's digest: 1 gives the 20 bytes of SHA-1 and 2 the 32
  // bytes of SHA-256. The buffer has the size of the longer one, so the SHA-1 branch takes only
  // its first 20 bytes.
  for (int32_t algorithm : {1, 2}) {
    auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), algorithm);
    key->SetPeerID(StoredPeerOf('K'));
    PeerIDStorage storage(key);
    EXPECT_EQ(*storage.Get(0), StoredPeerOf('K'));
    const auto [last, hash] = storage.GetTableInfo();
    EXPECT_EQ(last, 0);
    const std::string bytes(PeerID::kSize, 'K');
    unsigned char digest[SHA256_DIGEST_LENGTH];
    if (algorithm == 1) {
      SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
      EXPECT_EQ(hash, ByteVector(digest, SHA_DIGEST_LENGTH));
    } else {
      EXPECT_EQ(hash, Sha256Of({StoredPeerOf('K')}));
    }
  }
}

TEST_F(PeerIDStorageTest, AddGivesTheNextIndexOnceAndQueuesItsRow) {
  PeerIDStorage storage(key_, db_.get());
  const PeerID own = key_->GetPeerIDOrEmpty();
  EXPECT_EQ(storage.Add(StoredPeerOf('B')).first, 1u);
  EXPECT_EQ(storage.Add(StoredPeerOf('C')).first, 2u);
  // Adding a known id again gives its old index and the stored id, so the table doesn't grow. The
  // key's own id is known from the start, at index 0.
  const auto [index, stored] = storage.Add(StoredPeerOf('B'));
  EXPECT_EQ(index, 1u);
  EXPECT_EQ(*stored, StoredPeerOf('B'));
  EXPECT_EQ(storage.Add(own).first, 0u);
  EXPECT_EQ(storage.FindIndex(StoredPeerOf('Z')), PeerIDStorage::kNone);
  EXPECT_EQ(storage.Get(PeerIDStorage::kNone), nullptr);
  EXPECT_EQ(storage.Get(3), nullptr);
  // The range runs from the given index to the end of the table: from 1 it holds B and C, and from
  // 3, one past the last index, it is empty.
  const std::vector<const PeerID*> range = storage.GetIdsFrom(1);
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(*range[1], StoredPeerOf('C'));
  EXPECT_TRUE(storage.GetIdsFrom(3).empty());
  EXPECT_EQ(storage.GetTableInfo(),
            std::make_pair(2, Sha256Of({own, StoredPeerOf('B'), StoredPeerOf('C')})));
  Save();
  // Row 0 holds the folder key's id; every id has one row.
  EXPECT_EQ(Sql("SELECT hex(key), hex(value) FROM peer_id ORDER BY key"),
            "00000000|" + Hex(own) + "\n01000000|" + Hex(StoredPeerOf('B')) + "\n02000000|" +
                Hex(StoredPeerOf('C')) + "\n");
}

TEST_F(PeerIDStorageTest, IdsSharingAShortIdAreBothFoundByIdAndTheLastByShortId) {
  const PeerID first = CollidingWith('B', 's');
  const PeerID second = CollidingWith('C', 's');
  const uint64_t shortId = PeerIDStorage::ShortIdOf(first);
  ASSERT_EQ(shortId, PeerIDStorage::ShortIdOf(second));
  {
    PeerIDStorage storage(key_, db_.get());
    // The second Add takes over the short id that both share, while the look-up by full id keeps
    // the two apart.
    storage.Add(first);
    storage.Add(second);
    EXPECT_EQ(storage.FindIndex(first), 1u);
    EXPECT_EQ(storage.FindIndex(second), 2u);
    EXPECT_EQ(*storage.FindByShortId(shortId), second);
  }
  // Loaded the other way round: the one loaded last wins the short id.
  WriteRows({{"00000000", key_->GetPeerIDOrEmpty()}, {"01000000", second}, {"02000000", first}});
  PeerIDStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  // The rows swap the indexes the ids had above, so what is found here comes from the load and not
  // from the order of the earlier Add calls.
  EXPECT_EQ(loaded.FindIndex(second), 1u);
  EXPECT_EQ(loaded.FindIndex(first), 2u);
  EXPECT_EQ(*loaded.FindByShortId(shortId), first);
  EXPECT_EQ(loaded.FindByShortId(shortId + 1), nullptr);
}

TEST_F(PeerIDStorageTest, AStoredRowZeroReplacesTheKeysId) {
  WriteRows({{"00000000", StoredPeerOf('S')}, {"01000000", StoredPeerOf('B')}});
  PeerIDStorage storage(key_, db_.get());
  ASSERT_TRUE(storage.Load());
  EXPECT_EQ(*storage.Get(0), StoredPeerOf('S'));
  // The id the storage began with must leave the look-up by id as well; otherwise index 0 would be
  // found under two ids.
  EXPECT_EQ(storage.FindIndex(key_->GetPeerIDOrEmpty()), PeerIDStorage::kNone);
  EXPECT_EQ(storage.GetTableInfo(),
            std::make_pair(1, Sha256Of({StoredPeerOf('S'), StoredPeerOf('B')})));
  // The stored row 0 is not written again over itself.
  storage.Add(StoredPeerOf('C'));
  Save();
  EXPECT_EQ(Sql("SELECT hex(value) FROM peer_id WHERE key = x'00000000'"),
            Hex(StoredPeerOf('S')) + "\n");
}

TEST_F(PeerIDStorageTest, AGapDropsTheGreaterIndexesFromBothLookUps) {
  const PeerID beyond = StoredPeerOf('E');
  WriteRows({{"00000000", StoredPeerOf('A')},
             {"01000000", StoredPeerOf('B')},
             {"02000000", StoredPeerOf('C')},
             {"04000000", beyond}});
  LogCapture log(0xFFFFFFFF);
  PeerIDStorage storage(key_, db_.get());
  // A gap counts as a loss but not as damage, so Load still succeeds. With rows 0, 1, 2 and 4 the
  // first missing index is 3, and the id at 4 is dropped with it.
  EXPECT_TRUE(storage.Load());
  EXPECT_TRUE(log.Contains("DB[" + key_->GetTag() +
                           "][peer_id]: id 3 is missing from db, will erase greater values"));
  EXPECT_EQ(storage.GetTableInfo(),
            std::make_pair(2, Sha256Of({StoredPeerOf('A'), StoredPeerOf('B'), StoredPeerOf('C')})));
  EXPECT_EQ(storage.FindIndex(beyond), PeerIDStorage::kNone);
  EXPECT_EQ(storage.FindByShortId(PeerIDStorage::ShortIdOf(beyond)), nullptr);
  // A list naming an index the table no longer has matches no digest.
  EXPECT_EQ(storage.HashOfIndexes({2, 0}), Sha256Of({StoredPeerOf('C'), StoredPeerOf('A')}));
  EXPECT_TRUE(storage.HashOfIndexes({0, 4}).empty());
  EXPECT_TRUE(storage.HashOfIndexes({PeerIDStorage::kNone}).empty());
  // The next id fills the gap at 3, which keeps the indexes free of holes.
  EXPECT_EQ(storage.Add(StoredPeerOf('D')).first, 3u);
}

TEST_F(PeerIDStorageTest, DamagedRowsAreSkippedAndPutTheDatabaseInError) {
  struct Case {
    const char* name;
    std::string sql;
    uint32_t count;
  };
  // Each case adds one bad row to two good ones, so A and B must remain whatever the third row is.
  const std::string base =
      "DELETE FROM peer_id;INSERT INTO peer_id VALUES(x'00000000', x'" + Hex(StoredPeerOf('A')) +
      "');INSERT INTO peer_id VALUES(x'01000000', x'" + Hex(StoredPeerOf('B')) + "');";
  const Case cases[] = {
      {"19-byte id",
       "INSERT INTO peer_id VALUES(x'02000000', x'" + Hex(StoredPeerOf('C')).substr(2) + "')", 2},
      {"one id under two indexes",
       "INSERT INTO peer_id VALUES(x'02000000', x'" + Hex(StoredPeerOf('B')) + "')", 2},
      {"two-byte key", "INSERT INTO peer_id VALUES(x'0200', x'" + Hex(StoredPeerOf('C')) + "')", 2},
  };
  for (const Case& c : cases) {
    Save();
    Sql(base + c.sql);
    Open();
    LogCapture log(0xFFFFFFFF);
    PeerIDStorage storage(key_, db_.get());
    EXPECT_FALSE(storage.Load()) << c.name;
    EXPECT_TRUE(db_->GetMainDb().HasError()) << c.name;
    EXPECT_TRUE(log.Contains("assert failed")) << c.name;
    // GetTableInfo gives the last index, which is one less than the number of ids: last index 1
    // means two ids.
    EXPECT_EQ(storage.GetTableInfo().first + 1, static_cast<int32_t>(c.count)) << c.name;
    EXPECT_EQ(storage.FindIndex(StoredPeerOf('B')), 1u) << c.name;
    // The error is cleared so that the next case starts without it and has to raise its own.
    db_->GetMainDb().ClearError();
  }
}

TEST_F(PeerIDStorageTest, ClusterMembersAreMarkedOnlyWhileTheClusterHasAKey) {
  PeerIDStorage storage(key_);
  const PeerID member = StoredPeerOf('M');
  // An id made for the cluster: kind 4, bytes 1 to 9 the key's last nine.
  const ByteVector clusterKey("0123456789abcdef", 16);
  std::string keyed(PeerID::kSize, 'x');
  keyed[0] = 0x24;
  keyed.replace(1, 9, "789abcdef");
  const PeerID clusterId = PeerID::FromBytes(keyed.data(), keyed.size());
  const uint32_t memberIndex = storage.Add(member).first;
  const uint32_t keyedIndex = storage.Add(clusterId).first;
  const uint32_t otherIndex = storage.Add(StoredPeerOf('O')).first;
  // A member named by another id with the same last ten bytes.
  std::string sameSuffix(PeerID::kSize, 'M');
  // Bytes 0 and 3 differ from the member's, while bytes 10 to 19 are still all M. Those last ten
  // are what makes the two ids count as the same member.
  sameSuffix[0] = 0x20;
  sameSuffix[3] = 'q';
  storage.SetClusterMembers({PeerID::FromBytes(sameSuffix.data(), sameSuffix.size())}, clusterKey);
  EXPECT_TRUE(storage.IsClusterMemberByIndex(memberIndex));
  EXPECT_TRUE(storage.IsClusterMemberByIndex(keyedIndex));
  EXPECT_FALSE(storage.IsClusterMemberByIndex(otherIndex));
  // An index beyond the table is answered with false, the same as for an id that is no member.
  EXPECT_FALSE(storage.IsClusterMemberByIndex(99));
  EXPECT_TRUE(storage.IsClusterMemberByShortId(PeerIDStorage::ShortIdOf(member)));
  EXPECT_FALSE(storage.IsClusterMemberByShortId(PeerIDStorage::ShortIdOf(StoredPeerOf('O'))));
  // An id added later is marked as it arrives.
  std::string later(PeerID::kSize, 'M');
  later[1] = 'l';
  EXPECT_TRUE(storage.IsClusterMemberByIndex(
      storage.Add(PeerID::FromBytes(later.data(), later.size())).first));
  // With an empty cluster key nobody is marked, not even an id that is in the list. The marks set
  // by the earlier call have to go too.
  storage.SetClusterMembers({member}, ByteVector());
  EXPECT_FALSE(storage.IsClusterMemberByIndex(memberIndex));
  EXPECT_FALSE(storage.IsClusterMemberByShortId(PeerIDStorage::ShortIdOf(member)));
}

TEST_F(PeerIDStorageTest, LockedRangeListsEveryId) {
  PeerIDStorage storage(key_);
  storage.Add(StoredPeerOf('B'));
  std::vector<uint32_t> indexes;
  {
    PeerIDStorage::LockedRange range(storage);
    for (const auto& [id, entry] : range) indexes.push_back(entry->index);
  }
  // The test relies on no order in the walk over the ids, so the indexes are sorted before they
  // are compared.
  std::sort(indexes.begin(), indexes.end());
  EXPECT_EQ(indexes, (std::vector<uint32_t>{0, 1}));
}

}  // namespace
