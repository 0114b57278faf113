#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/HexBytes.h"
#include "../support/LogCapture.h"
#include "../support/RunTool.h"
#include "SyncFolderMergeFixture.h"
#include "core/SyncError.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/LogCategory.h"
#include "util/BencodedList.h"

namespace {

constexpr SYNC_ERROR kConvTablesBadMessage = 1000000000301LL;
constexpr uint32_t kOwners = ConversionTableStorage::kOwnerRow;

// SHA-256 of the ids' bytes in order, as python3 computes it.
ByteVector ConvTablesPythonDigest(const std::vector<PeerID>& ids) {
  std::string hex;
  for (const PeerID& id : ids) hex += ByteVector(id.data(), PeerID::kSize).ToString();
  const ToolResult result = RunTool(
      {"python3", "-c",
       "import hashlib,sys;print(hashlib.sha256(bytes.fromhex(sys.argv[1])).hexdigest())", hex});
  EXPECT_EQ(result.exitCode, 0);
  return HexBytes(result.output.substr(0, result.output.find('\n')));
}

class SyncFolderMergeConvTablesTest : public SyncFolderMergeFixture {
 protected:
  SyncFolderMergeConvTablesTest() : log_(LogCategory::kMergeController | 0x80000000u) {}

  // Trees that differ, so that the merge goes past the root exchange.
  void DifferentTrees() {
    slave_.AddFile("only-on-slave");
    master_.RootHash();
    slave_.RootHash();
  }
  // The column of the other side's tables on side.
  static uint32_t Column(MergeSide& side, const MergeSide& other) {
    return side.share->peerIds->FindIndex(other.id);
  }
  static std::vector<PeerID> PeerIds(const BencEntity& message) {
    std::vector<PeerID> ids;
    const BencEntity* list = message.AsDict().Find("peer_ids");
    if (list == nullptr) return ids;
    for (size_t i = 0; i < list->AsList().GetCount(); ++i) {
      ids.push_back(PeerID::FromBytes(list->AsList().GetBytes(i)));
    }
    return ids;
  }
  // A "root" of the slave's that takes the given table keys to the master.
  static BencEntity RootWithPeers(uint32_t first, const ByteVector& hash,
                                  const std::vector<PeerID>& ids) {
    BencEntity root(BENC_DICT);
    BencodedDict& out = root.AsDict();
    out.InsertString("m", "root");
    out.InsertString("hash", "differs");
    out.InsertInt64("first_peer_id", first);
    out.InsertByteVector("my_peers_hash", hash);
    BencodedList& list = out.InsertList("peer_ids")->AsList();
    for (const PeerID& id : ids) list.AppendBytes(ByteVector(id.data(), PeerID::kSize));
    return root;
  }

  LogCapture log_;
};

TEST_F(SyncFolderMergeConvTablesTest, AFirstMergeSendsBothWholeTablesAndTheNextSendsNone) {
  DifferentTrees();
  master_.Make(true);
  slave_.Make(false);
  const BencEntity getRoot = GetRoot();
  EXPECT_EQ(getRoot.AsDict().GetInt64("your_peers_max_id", 0), 4294967295LL);
  EXPECT_EQ(getRoot.AsDict().GetInt64("your_fs_acl_max_id", 0), 4294967295LL);
  // Each side holds itself and, since its merge began, the other.
  EXPECT_EQ(getRoot.AsDict().GetInt64("my_peers_max_id", 0), 1);

  const auto root = Deliver(*slave_.merge, getRoot);
  ASSERT_EQ(Name(root->response), "root");
  EXPECT_EQ(root->response.AsDict().GetInt64("first_peer_id", -1), 0);
  EXPECT_EQ(PeerIds(root->response), (std::vector<PeerID>{slave_.id, master_.id}));
  EXPECT_EQ(root->response.AsDict().GetBytes("my_peers_hash"),
            ConvTablesPythonDigest({slave_.id, master_.id}));
  // An empty ACL table has nothing to send.
  EXPECT_EQ(root->response.AsDict().Find("first_fs_acl_id"), nullptr);

  const auto conv = Deliver(*master_.merge, root->response);
  ASSERT_EQ(Name(conv->response), "conv_table");
  EXPECT_EQ(PeerIds(conv->response), (std::vector<PeerID>{master_.id, slave_.id}));
  const auto start = Deliver(*slave_.merge, conv->response);
  EXPECT_EQ(Name(start->response), "start_full_merge");
  EXPECT_TRUE(start->keepGoing);
  EXPECT_NE(start->response.AsDict().Find("owner_times"), nullptr);

  // Each side maps the other's numbers to its own: the remote's 0 is the
  // remote itself.
  ConversionTableStorage& masterTables = *master_.share->conversionTables;
  const uint32_t slaveColumn = Column(master_, slave_);
  EXPECT_EQ(masterTables.Get(kOwners, 0, slaveColumn), slaveColumn);
  EXPECT_EQ(masterTables.Get(kOwners, 1, slaveColumn), 0);
  EXPECT_EQ(masterTables.GetTableInfo(kOwners, slaveColumn),
            std::make_pair(1, ConvTablesPythonDigest({slave_.id, master_.id})));
  EXPECT_EQ(slave_.share->conversionTables->GetTableInfo(kOwners, Column(slave_, master_)).first,
            1);

  // The next merge finds both tables in step: "root" carries no table and
  // the master goes on without "conv_table".
  master_.Make(true);
  slave_.Make(false);
  const BencEntity again = GetRoot();
  EXPECT_EQ(again.AsDict().GetInt64("your_peers_max_id", 0), 1);
  const auto root2 = Deliver(*slave_.merge, again);
  EXPECT_EQ(root2->response.AsDict().Find("first_peer_id"), nullptr);
  const auto next = Deliver(*master_.merge, root2->response);
  EXPECT_NE(Name(next->response), "conv_table");
}

TEST_F(SyncFolderMergeConvTablesTest, ARemoteHoldingPartOfTheTableGetsTheRestAndTheWholeDigest) {
  std::vector<PeerID> all = {slave_.id, master_.id};
  slave_.share->peerIds->Add(master_.id);
  for (uint8_t i = 3; i <= 7; ++i) {
    all.push_back(MergePeerId(i));
    slave_.share->peerIds->Add(all.back());
  }
  master_.Make(true);
  slave_.Make(false);
  ASSERT_EQ(slave_.share->peerIds->GetTableInfo().first, 6);
  BencEntity getRoot = GetRoot();
  getRoot.AsDict().Delete("your_peers_max_id");
  getRoot.AsDict().InsertInt64("your_peers_max_id", 4);
  const auto root = Deliver(*slave_.merge, getRoot);
  EXPECT_EQ(root->response.AsDict().GetInt64("first_peer_id", -1), 5);
  EXPECT_EQ(PeerIds(root->response), (std::vector<PeerID>{all[5], all[6]}));
  EXPECT_EQ(root->response.AsDict().GetBytes("my_peers_hash"), ConvTablesPythonDigest(all));
  EXPECT_TRUE(log_.Contains(slave_.merge->LogPrefix() + "sending 2 peers starting from id 5"));

  // Claiming the whole table with another digest gets the whole table.
  slave_.Make(false);
  getRoot.AsDict().Delete("your_peers_max_id");
  getRoot.AsDict().InsertInt64("your_peers_max_id", 6);
  const auto full = Deliver(*slave_.merge, getRoot);
  EXPECT_EQ(full->response.AsDict().GetInt64("first_peer_id", -1), 0);
  EXPECT_EQ(PeerIds(full->response), all);
  EXPECT_TRUE(
      log_.Contains(slave_.merge->LogPrefix() + "got unexpected peer_id table hash/size ("));
  // What a peer claims of its table is no invariant of ours.
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
}

TEST_F(SyncFolderMergeConvTablesTest, ReceivedTablesOverwriteInPlaceButLeaveNoGap) {
  std::vector<PeerID> remote;
  for (uint8_t i = 10; i < 18; ++i) remote.push_back(MergePeerId(i));
  ASSERT_FALSE(master_.share->MapRemotePeerIDs(slave_.id, remote).has_value());
  master_.Make(true);
  const uint32_t column = Column(master_, slave_);

  // Ids 5-7 replaced: the digest is over the table as it then stands.
  std::vector<PeerID> replaced = remote;
  std::vector<PeerID> fresh = {MergePeerId(40), MergePeerId(41), MergePeerId(42)};
  for (size_t i = 0; i < fresh.size(); ++i) replaced[5 + i] = fresh[i];
  auto request = Deliver(*master_.merge, RootWithPeers(5, ConvTablesPythonDigest(replaced), fresh));
  EXPECT_EQ(master_.merge->GetErrorCode(), 0);
  EXPECT_EQ(Name(request->response), "conv_table");
  EXPECT_EQ(master_.share->conversionTables->Get(kOwners, 6, column),
            master_.share->peerIds->FindIndex(fresh[1]));

  // Id 10 against a table of 0-7 would leave a gap.
  master_.Make(true);
  log_.Clear();
  request = Deliver(*master_.merge, RootWithPeers(10, ByteVector("h", 1), {MergePeerId(50)}));
  EXPECT_FALSE(request->keepGoing);
  EXPECT_EQ(master_.merge->GetErrorCode(), kConvTablesBadMessage);
  EXPECT_EQ(master_.merge->GetErrorText(), "Failed to process message 'root'.");
  EXPECT_TRUE(log_.Contains(master_.merge->LogPrefix() +
                            "got unexpected first_peer_id 10, last known id is 7"));
  EXPECT_EQ(master_.share->conversionTables->GetTableInfo(kOwners, column).first, 7);
}

TEST_F(SyncFolderMergeConvTablesTest,
       MalformedTableKeysAreBadMessagesAndAWrongDigestResetsTheTable) {
  const struct {
    const char* name;
    std::string message;
  } bad[] = {
      {"empty acl hash", "d15:first_fs_acl_idi0e7:fs_aclsle4:hash1:x1:m4:root14:my_fs_acl_hash0:e"},
      {"acl list not a list",
       "d15:first_fs_acl_idi0e7:fs_aclsi1e4:hash1:x1:m4:root14:my_fs_acl_hash1:he"},
      {"acl not a dictionary",
       "d15:first_fs_acl_idi0e7:fs_aclsli1ee4:hash1:x1:m4:root14:my_fs_acl_hash1:he"},
      {"unusable acl",
       "d15:first_fs_acl_idi0e7:fs_aclsld1:xi1eee4:hash1:x1:m4:root14:my_fs_acl_hash1:he"},
      {"no peer list", "d13:first_peer_idi0e4:hash1:x1:m4:root13:my_peers_hash1:he"},
      {"short peer id",
       "d13:first_peer_idi0e4:hash1:x1:m4:root13:my_peers_hash1:h8:peer_idsl3:abcee"},
  };
  // Each message that may carry the tables takes them in the same way, at
  // the side that takes the message.
  for (const char* name : {"1:m4:root", "1:m9:get_nodes", "1:m5:files"}) {
    const bool atMaster = std::string(name) != "1:m9:get_nodes";
    MergeSide& side = atMaster ? master_ : slave_;
    for (const auto& c : bad) {
      std::string message = c.message;
      message.replace(message.find("1:m4:root"), 9, name);
      side.Make(atMaster);
      log_.Clear();
      const auto request = Deliver(*side.merge, Parse(message));
      EXPECT_FALSE(request->keepGoing) << c.name << " " << name;
      EXPECT_EQ(side.merge->GetErrorCode(), kConvTablesBadMessage) << c.name << " " << name;
      EXPECT_EQ(Text(request->response), "de") << c.name << " " << name;
      // A peer's message is refused, never asserted.
      EXPECT_EQ(log_.CountContaining("assert failed"), 0u) << c.name << " " << name;
    }
  }

  // A well-formed table whose digest does not match: emptied, the merge
  // ends without a code, and the next merge asks for it from id 0.
  master_.Make(true);
  log_.Clear();
  const auto request = Deliver(
      *master_.merge,
      RootWithPeers(0, ByteVector(std::string(32, 'U').data(), 32), {slave_.id, master_.id}));
  EXPECT_FALSE(request->keepGoing);
  EXPECT_EQ(master_.merge->GetErrorCode(), 0);
  EXPECT_TRUE(log_.Contains(master_.merge->LogPrefix() +
                            "peer_id table doesn't match after merge, will reset cache"));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  EXPECT_EQ(master_.share->conversionTables->GetTableInfo(kOwners, Column(master_, slave_)).first,
            -1);
  EXPECT_EQ(GetRoot().AsDict().GetInt64("your_peers_max_id", 0), 4294967295LL);
}

// A peer's digest and an ACL it sends are its bytes, of any size: the lines
// that show them show their first 256 bytes and their length.
TEST_F(SyncFolderMergeConvTablesTest, APeersDigestAndACLAreLoggedBounded) {
  const std::string mebibyte(1 << 20, 'U');
  master_.Make(true);
  log_.Clear();
  Deliver(*master_.merge,
          RootWithPeers(0, ByteVector(mebibyte.data(), mebibyte.size()), {slave_.id, master_.id}));
  EXPECT_TRUE(
      log_.Contains("received conv table for peers: start_id = 0, size = 2, hash = "
                    "555555"));
  EXPECT_TRUE(log_.Contains("55... (1048576 bytes)"));
  master_.Make(true);
  log_.Clear();
  Deliver(*master_.merge, Parse("d15:first_fs_acl_idi0e7:fs_aclsld1:x1048576:" + mebibyte +
                                "ee4:hash1:x1:m4:root14:my_fs_acl_hash1:he"));
  EXPECT_TRUE(log_.Contains("can't parse acl: {\"x\":\"UUUU"));
  EXPECT_TRUE(log_.Contains("UU... ("));
  for (const std::string& line : log_.Lines()) EXPECT_LT(line.size(), 1024u);
}

class SyncFolderMergeOldAgentTest : public SyncFolderMergeFixture {
 protected:
  SyncFolderMergeOldAgentTest() : SyncFolderMergeFixture(PeerVersion(2, 9, 0)) {}
};

TEST_F(SyncFolderMergeOldAgentTest, NoIdentifierKeysAndNoConversionTables) {
  slave_.AddFile("only-on-slave");
  master_.RootHash();
  slave_.RootHash();
  master_.Make(true);
  slave_.Make(false);
  const BencEntity getRoot = GetRoot();
  const auto root = Deliver(*slave_.merge, getRoot);
  for (const char* key : {"your_peers_max_id", "your_peers_hash", "my_peers_max_id",
                          "my_peers_hash", "your_fs_acl_max_id", "your_fs_acl_hash",
                          "my_fs_acl_max_id", "my_fs_acl_hash", "first_peer_id", "peer_ids"}) {
    EXPECT_EQ(getRoot.AsDict().Find(key), nullptr) << key;
    EXPECT_EQ(root->response.AsDict().Find(key), nullptr) << key;
  }
  const auto next = Deliver(*master_.merge, root->response);
  EXPECT_NE(Name(next->response), "conv_table");
}

}  // namespace
