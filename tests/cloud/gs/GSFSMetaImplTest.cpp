// File attributes as Cloud Storage metadata and back: the service's
// reserved names, the 8 KiB budget, folders' times, hashes, owners with
// ACLs, and ACLs the store keeps nothing of.
#include "cloud/gs/GSFSMetaImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/FSAclStorage.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace gs_fsmeta_test {

using Pairs = std::vector<std::pair<std::string, std::string>>;

class GSFSMetaImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.contentHashLength = 20;
    share_.acls = std::make_shared<FSAclStorage>();
  }

  uint32_t AddAcl(int32_t type, int32_t perm, const std::string& user) {
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertInt("type", type);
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
    attributes.mode = 33188;
    attributes.ctime = 1700000000;
    attributes.mtime = 1700000001;
    for (uint8_t byte = 1; byte <= 20; ++byte) attributes.hash.push_back(byte);
    attributes.pieceCount = 3;
    return attributes;
  }

  ShareContext share_;
};

TEST_F(GSFSMetaImplTest, ReservedNamesAndTheFirstPairWin) {
  struct Case {
    Pairs pairs;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {{{"goog-reserved-posix-mode", "33188"}, {"mode", "16877"}}, "mode", "33188"},
      {{{"mode", "16877"}, {"goog-reserved-posix-mode", "33188"}}, "mode", "16877"},
      {{{"goog-reserved-file-mtime", "12.5"}}, "mtime", "12.5"},
      {{{"goog-reserved-posix-uid", "7"}}, "uid", "7"},
      {{{"goog-reserved-posix-gid", "8"}}, "gid", "8"},
      {{{"goog-reserved-file-ctime", "9"}}, "ctime", "9"},
      {{{"goog-reserved-file-atime", "10"}}, "atime", "10"},
      // Exact names only.
      {{{"Goog-Reserved-File-Mtime", "11"}}, "Goog-Reserved-File-Mtime", "11"},
  };
  for (const Case& c : cases) {
    const GSFSMetaImpl meta(c.pairs);
    EXPECT_EQ(meta.GetValues().size(), 1u) << c.name;
    EXPECT_EQ(meta.GetString(c.name, false).value_or("<none>"), c.value) << c.name;
  }
  const GSFSMetaImpl reserved(Pairs{{"goog-reserved-file-mtime", "12.5"}, {"mode", "33188"}});
  EXPECT_EQ(reserved.GetAttributes(share_).mtime, 12u);
}

TEST_F(GSFSMetaImplTest, AttributesToPairsAndBack) {
  EXPECT_EQ(GSFSMetaImpl(FSMetaImplBase::Attributes(), share_).ToDebugString(), "{}");
  EXPECT_EQ(GSFSMetaImpl().ToDebugString(), "{}");
  FSMetaImplBase::Attributes modeOnly;
  modeOnly.mode = 33188;
  EXPECT_EQ(GSFSMetaImpl(modeOnly, share_).ToDebugString(), "{\"mode\": \"33188\"}");
  const GSFSMetaImpl meta(FileAttributes(), share_);
  EXPECT_EQ(meta.ToDebugString(),
            "{\"ctime\": \"1700000000\", \"mode\": \"33188\", \"mtime\": \"1700000001\", "
            "\"vqzhash\": \"0102030405060708090A0B0C0D0E0F1011121314-3\"}");
  EXPECT_EQ(meta.GetAttributes(share_), FileAttributes());

  // A folder's time is its own: never taken from the metadata.
  const GSFSMetaImpl folder(Pairs{{"mode", "16877"}, {"mtime", "1700000000"}});
  EXPECT_EQ(folder.GetAttributes(share_).mtime, 0xFFFFFFFFu);
  struct HashCase {
    const char* value;
    bool hashed;
  };
  const HashCase hashes[] = {
      {"0102030405060708090A0B0C0D0E0F1011121314-3", true},
      // No count, or a zero count: no hash.
      {"0102030405060708090A0B0C0D0E0F1011121314", false},
      {"0102030405060708090A0B0C0D0E0F1011121314-0", false},
      {"0102-3", false},
  };
  for (const HashCase& c : hashes) {
    const FSMetaImplBase::Attributes read =
        GSFSMetaImpl(Pairs{{"vqzhash", c.value}}).GetAttributes(share_);
    EXPECT_EQ(!read.hash.empty(), c.hashed) << c.value;
  }
  EXPECT_TRUE(GSFSMetaImpl(Pairs{{"mode", "41471"}}).GetFileTypeBits() == 0xA001);
  EXPECT_EQ(GSFSMetaImpl(Pairs{{"mode", "33188"}}).GetFileTypeBits(), 0x8000u);
  EXPECT_EQ(GSFSMetaImpl(Pairs{{"mode", "x"}}).GetFileTypeBits(), 0u);
  EXPECT_EQ(GSFSMetaImpl().GetFileTypeBits(), 0u);
}

TEST_F(GSFSMetaImplTest, TheBudgetIsEightKilobytes) {
  struct Case {
    size_t valueLength;
    bool stored;
  };
  const Case alone[] = {{8191, true}, {8192, false}};
  for (const Case& c : alone) {
    GSFSMetaImpl meta;
    EXPECT_EQ(meta.SetValue("k", std::string(c.valueLength, 'v')), c.stored) << c.valueLength;
  }
  GSFSMetaImpl meta;
  ASSERT_TRUE(meta.SetValue("mode", "33188"));  // 4 + 5 + 11 = 20
  EXPECT_TRUE(meta.SetValue("k", std::string(8191 - 20, 'v')));
  EXPECT_FALSE(meta.SetValue("k", "short")) << "a replaced pair counts with its old value";
  EXPECT_EQ(meta.GetString("k", false)->size(), 8171u);
}

TEST_F(GSFSMetaImplTest, OwnersTravelEncodedAndOtherAclsAreLeftOut) {
  FSMetaImplBase::Attributes attributes = FileAttributes();
  attributes.aclIds = {AddAcl(0, 0644, "J\xC3\xB6rg \xC3\x96")};
  const GSFSMetaImpl meta(attributes, share_);
  EXPECT_EQ(*meta.GetString("un", false), "J%C3%B6rg%20%C3%96");
  EXPECT_EQ(*meta.GetString("gn", false), "staff%0D%0Ax-evil%3A%201");
  const FSMetaImplBase::Attributes back =
      GSFSMetaImpl(Pairs(meta.GetValues().begin(), meta.GetValues().end())).GetAttributes(share_);
  ASSERT_EQ(back.aclIds.size(), 1u);
  const BencEntity& dict = share_.acls->GetAclDict(back.aclIds[0]);
  EXPECT_EQ(dict.AsDict().GetStringView("un"), "J\xC3\xB6rg \xC3\x96");
  EXPECT_EQ(dict.AsDict().GetStringView("gn"), "staff\r\nx-evil: 1");
  EXPECT_EQ(back, attributes);

  LogCapture log(0xFFFFFFFFu);
  FSMetaImplBase::Attributes other = FileAttributes();
  other.aclIds = {AddAcl(2, 0644, "other")};
  const GSFSMetaImpl left(other, share_);
  EXPECT_FALSE(left.GetString("un", false).has_value());
  EXPECT_EQ(*left.GetString("mode", false), "33188");
  EXPECT_TRUE(log.Contains("GS metadata: ACL"));
  EXPECT_TRUE(log.Contains("of type 2 is left out"));

  // Without any owner field no POSIX ACL is made, whatever the mode.
  EXPECT_TRUE(GSFSMetaImpl(Pairs{{"mode", "33188"}}).GetAttributes(share_).aclIds.empty());
}

}  // namespace gs_fsmeta_test
