// File attributes as Azure Blob user metadata and back: names and numbers,
// links, the 8 KiB budget, owners with ACLs, and a round trip through the
// emulator with a non-ASCII owner name.
#include "cloud/azure/AzFSMetaImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/azure/requests/AzCreateContainerRequest.h"
#include "cloud/azure/requests/AzGetBlobPropertiesRequest.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/FSAclStorage.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class AzFSMetaImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.contentHashLength = 20;
    share_.acls = std::make_shared<FSAclStorage>();
  }

  uint32_t AddPosixAcl(int32_t perm, const std::string& user) {
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertInt("type", 0);
    dict.AsDict().InsertInt("perm", perm);
    dict.AsDict().InsertInt64("uid", 1000);
    dict.AsDict().InsertInt64("gid", 100);
    dict.AsDict().InsertString("un", user);
    dict.AsDict().InsertString("gn", "staff\r\nx-evil: 1");
    std::unique_ptr<FSAclBase> acl = FSAcl::Create(std::move(dict));
    return share_.acls->AddAcl(*acl);
  }

  static FSMetaImplBase::Attributes FileAttributes() {
    FSMetaImplBase::Attributes attributes;
    attributes.mode = 0100644;
    attributes.ctime = 100;
    attributes.mtime = 101;
    return attributes;
  }

  ShareContext share_;
};

TEST_F(AzFSMetaImplTest, AttributesToPairsAndBack) {
  EXPECT_EQ(AzFSMetaImpl(FSMetaImplBase::Attributes(), share_).ToDebugString(), "{}");
  const AzFSMetaImpl meta(FileAttributes(), share_);
  EXPECT_EQ(meta.GetValues(),
            (std::map<std::string, std::string>{{"ctime", "100"}, {"mode", "33188"}, {"mtime", "101"}}));
  EXPECT_EQ(meta.GetAttributes(share_), FileAttributes());

  FSMetaImplBase::Attributes hashed = FileAttributes();
  for (uint8_t byte = 1; byte <= 20; ++byte) hashed.hash.push_back(byte);
  hashed.pieceCount = 3;
  const AzFSMetaImpl withHash(hashed, share_);
  EXPECT_EQ(*withHash.GetString("vqzhash", false), "0102030405060708090A0B0C0D0E0F1011121314-3");
  EXPECT_EQ(withHash.GetAttributes(share_), hashed);

  const AzFSMetaImpl folder(Pairs{{"mode", "16877"}, {"mtime", "5"}});
  EXPECT_EQ(folder.GetAttributes(share_).mtime, FSMetaImplBase::kNoTime);
  const AzFSMetaImpl noPieces(Pairs{{"vqzhash", "0102030405060708090A0B0C0D0E0F1011121314-0"}});
  EXPECT_TRUE(noPieces.GetAttributes(share_).hash.empty());
  // A reply's repeated name keeps its first value.
  EXPECT_EQ(*AzFSMetaImpl(Pairs{{"mode", "1"}, {"mode", "2"}}).GetNumber("mode"), 1u);
}

TEST_F(AzFSMetaImplTest, NumbersAndLinks) {
  struct Case {
    const char* value;
    std::optional<uint64_t> number;
  };
  const Case numbers[] = {{"12.5", 12},  {"-1", std::nullopt}, {"", std::nullopt},
                          {"1a", std::nullopt}, {"123456789012345678901", std::nullopt},
                          {"0", 0}};
  for (const Case& c : numbers) {
    EXPECT_EQ(AzFSMetaImpl(Pairs{{"mtime", c.value}}).GetNumber("mtime"), c.number) << c.value;
  }
  EXPECT_EQ(AzFSMetaImpl(Pairs{{"mode", "41471"}}).GetFileTypeBits(), 0xA001u);
  EXPECT_EQ(AzFSMetaImpl(Pairs{{"mode", "33188"}}).GetFileTypeBits(), 0x8000u);
  EXPECT_EQ(AzFSMetaImpl().GetFileTypeBits(), 0u);
}

TEST_F(AzFSMetaImplTest, TheBudgetIsEightKibibytes) {
  struct Case {
    size_t total;  // name and value
    bool stored;
  };
  for (const Case& c : {Case{8192, true}, Case{8193, false}}) {
    AzFSMetaImpl meta;
    EXPECT_EQ(meta.SetString("k", std::string(c.total - 1, 'v'), false), c.stored) << c.total;
  }
  AzFSMetaImpl meta;
  ASSERT_TRUE(meta.SetString("n", std::string(99, 'v'), false));  // 100 + 10 held
  EXPECT_FALSE(meta.SetString("k", std::string(8083 - 1, 'v'), false));
  EXPECT_TRUE(meta.SetString("k", std::string(8082 - 1, 'v'), false));

  AzFSMetaImpl replaced;
  ASSERT_TRUE(replaced.SetString("k", std::string(7999, 'v'), false));
  EXPECT_FALSE(replaced.SetString("k", std::string(200, 'w'), false));
  EXPECT_EQ(replaced.GetString("k", false)->size(), 7999u);
}

TEST_F(AzFSMetaImplTest, OwnersTravelEncodedAndBadAclsAreLeftOut) {
  FSMetaImplBase::Attributes attributes = FileAttributes();
  attributes.aclIds = {AddPosixAcl(0644, "J\xC3\xB6rg \xC3\x96")};
  const AzFSMetaImpl meta(attributes, share_);
  EXPECT_EQ(*meta.GetString("un", false), "J%C3%B6rg%20%C3%96");
  EXPECT_EQ(*meta.GetString("gn", false), "staff%0D%0Ax-evil%3A%201");
  EXPECT_EQ(*meta.GetString("gid", false), "100");
  const FSMetaImplBase::Attributes back = meta.GetAttributes(share_);
  ASSERT_EQ(back.aclIds.size(), 1u);
  const BencodedDict& dict = share_.acls->GetAclDict(back.aclIds[0]).AsDict();
  EXPECT_EQ(dict.GetStringView("un"), "J\xC3\xB6rg \xC3\x96");
  EXPECT_EQ(dict.GetStringView("gn"), "staff\r\nx-evil: 1");
  EXPECT_EQ(dict.GetInt64("gid", 0), 100);
  EXPECT_FALSE(AzFSMetaImpl(Pairs{{"mode", "33188"}, {"uid", "-1"}}).GetAttributes(share_).aclIds.size());

  LogCapture log(0xFFFFFFFFu);
  FSMetaImplBase::Attributes mismatched = FileAttributes();
  mismatched.aclIds = {AddPosixAcl(0600, "other")};
  const AzFSMetaImpl left(mismatched, share_);
  EXPECT_FALSE(left.GetString("un", false).has_value());
  EXPECT_EQ(*left.GetString("mode", false), "33188");
  EXPECT_EQ(*left.GetString("mtime", false), "101");
  EXPECT_EQ(log.CountContaining("Azure Blob metadata: POSIX ACL"), 1u);
}

TEST_F(AzFSMetaImplTest, AnOwnerNameRoundTripsThroughTheEmulator) {
  Azurite azurite;
  S3TestNetwork network;
  auto connection = AzureConnect(network, AzureTestCredentials(azurite.Port(), "cont"));
  auto create = std::make_shared<AzCreateContainerRequest>();
  connection->Request(create);
  ASSERT_FALSE(create->response.IsError());
  FSMetaImplBase::Attributes attributes = FileAttributes();
  attributes.aclIds = {AddPosixAcl(0644, "J\xC3\xB6rg \xC3\x96")};
  const AzFSMetaImpl meta(attributes, share_);
  const AzMetadataMap pairs(meta.GetValues().begin(), meta.GetValues().end());
  auto put = std::make_shared<AzPutBlobRequest>("f", ByteVector("x", 1), pairs);
  connection->Request(put);
  ASSERT_FALSE(put->response.IsError()) << put->response.error.GetMessage();
  auto head = std::make_shared<AzGetBlobPropertiesRequest>("f");
  connection->Request(head);
  ASSERT_FALSE(head->response.IsError());
  const AzFSMetaImpl read(head->response.metadata);
  EXPECT_EQ(read.GetValues(), meta.GetValues());
  const FSMetaImplBase::Attributes back = read.GetAttributes(share_);
  ASSERT_EQ(back.aclIds.size(), 1u);
  EXPECT_EQ(share_.acls->GetAclDict(back.aclIds[0]).AsDict().GetStringView("un"),
            "J\xC3\xB6rg \xC3\x96");
}

}  // namespace
