// File attributes as S3 user metadata and back: keys, the budget, aliases,
// folders' times, links, owners with ACLs, and a round trip through the
// emulator with a non-ASCII owner name.
#include "cloud/s3/S3FSMetaImpl.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cloud/s3/requests/S3HeadObjectRequest.h"
#include "cloud/s3/requests/S3PutObjectRequest.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/FSAclBase.h"
#include "fs/storage/FSAclStorage.h"
#include "support/LogCapture.h"
#include "support/S3TestNetwork.h"
#include "util/BencEntity.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Each test starts with an empty ACL storage and a hash length of 20, the number of bytes
// FileAttributes puts into its hash. An ACL id means something only together with the storage that
// issued it, so a test hands the same share_ to the constructor and to GetAttributes.
class S3FSMetaImplTest : public ::testing::Test {
 protected:
  void SetUp() override {
    share_.contentHashLength = 20;
    share_.acls = std::make_shared<FSAclStorage>();
  }

  // Returns the id under which share_.acls holds the new ACL, ready to be put into aclIds. The
  // group name carries a line break followed by text shaped like a header, so it would end its own
  // header early if it were sent unencoded.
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

  // 33188 is octal 100644, a regular file with permissions 0644. An ACL added to these attributes
  // has to carry perm 0644 as well, or it is left out of the metadata.
  static FSMetaImplBase::Attributes FileAttributes() {
    FSMetaImplBase::Attributes attributes;
    attributes.mode = 33188;
    attributes.ctime = 1700000000;
    attributes.mtime = 1700000000;
    for (uint8_t byte = 1; byte <= 20; ++byte) attributes.hash.push_back(byte);
    attributes.pieceCount = 3;
    return attributes;
  }

  ShareContext share_;
};

TEST_F(S3FSMetaImplTest, AttributesToPairsAndBack) {
  EXPECT_EQ(S3FSMetaImpl(FSMetaImplBase::Attributes(), share_).ToDebugString(), "{}");
  const S3FSMetaImpl meta(FileAttributes(), share_);
  // The pairs come out sorted by name, and the hash is upper-case hex followed by a dash and the
  // piece count, here 3.
  EXPECT_EQ(meta.ToDebugString(),
            "{\"ctime\": \"1700000000\", \"mode\": \"33188\", \"mtime\": \"1700000000\", "
            "\"vqzhash\": \"0102030405060708090A0B0C0D0E0F1011121314-3\"}");
  EXPECT_EQ(meta.GetAttributes(share_), FileAttributes());

  // A folder's time is its own business: never taken from the metadata.
  const S3FSMetaImpl folder(Pairs{{"mode", "16877"}, {"mtime", "1700000000"}});
  // 16877 is octal 40755, so the mode is what tells that these pairs belong to a folder.
  EXPECT_EQ(folder.GetAttributes(share_).mtime, FSMetaImplBase::kNoTime);
  EXPECT_EQ(folder.GetAttributes(share_).mode, 16877u);
  // No pieces, no hash.
  const S3FSMetaImpl none(Pairs{{"vqzhash", "0102030405060708090A0B0C0D0E0F1011121314-0"}});
  // The count after the dash is 0, which discards the 20 bytes in front of it.
  EXPECT_TRUE(none.GetAttributes(share_).hash.empty());
}

TEST_F(S3FSMetaImplTest, PairsFromHeaders) {
  // Another tool's name for the owner comes first: it wins over a later uid.
  EXPECT_EQ(*S3FSMetaImpl(Pairs{{"file-owner", "7"}, {"uid", "8"}}).GetString("uid", false), "7");
  EXPECT_EQ(*S3FSMetaImpl(Pairs{{"uid", "8"}, {"file-owner", "7"}}).GetString("uid", false), "8");
  EXPECT_EQ(*S3FSMetaImpl(Pairs{{"file-mtime", "5"}}).GetNumber("mtime"), 5u);
  // A pair with an empty name is dropped when the list is read.
  EXPECT_TRUE(S3FSMetaImpl(Pairs{{"", "lone"}}).GetValues().empty());
  struct Case {
    const char* mode;
    uint32_t bits;
  };
  // A fraction is cut off, so 41471.5 gives the same bits as 41471. Text that is no number gives
  // 0, the same as having no mode at all.
  const Case links[] = {{"41471", 0xA001}, {"41471.5", 0xA001}, {"33188", 0x8000}, {"x", 0}};
  for (const Case& c : links) {
    EXPECT_EQ(S3FSMetaImpl(Pairs{{"mode", c.mode}}).GetFileTypeBits(), c.bits) << c.mode;
  }
  EXPECT_EQ(S3FSMetaImpl().GetFileTypeBits(), 0u);
}

TEST_F(S3FSMetaImplTest, TheBudgetCountsEveryPairWithItsPrefix) {
  struct Case {
    size_t valueLength;
    bool stored;
  };
  // Held pairs count with their 11 bytes of prefix, the new one without:
  // "k" and 2047 bytes fit, one byte more does not.
  const Case alone[] = {{2047, true}, {2048, false}};
  for (const Case& c : alone) {
    S3FSMetaImpl meta;
    EXPECT_EQ(meta.SetString("k", std::string(c.valueLength, 'v'), false), c.stored) << c.valueLength;
    // A refused pair must leave nothing behind, not even a shortened value.
    EXPECT_EQ(meta.GetValues().size(), c.stored ? 1u : 0u);
  }
  S3FSMetaImpl meta;
  ASSERT_TRUE(meta.SetString("mode", "33188", false));  // 4 + 5 + 11 = 20
  // 20 bytes held, 1 for the name and 2028 for the value make 2049, one over the budget of 2048.
  EXPECT_FALSE(meta.SetString("k", std::string(2048 - 20, 'v'), false));
  // This makes exactly 2048. Once held, the pair also counts its prefix, so the total is 20 + 1 +
  // 2027 + 11 = 2059 and even a short value is refused afterwards.
  EXPECT_TRUE(meta.SetString("k", std::string(2047 - 20, 'v'), false));
  // A replaced pair still counts with its old size.
  EXPECT_FALSE(meta.SetString("k", "short", false));
  S3FSMetaImpl encoded;
  // The last argument asks for percent-encoding, which turns the space into %20 and keeps the
  // slash.
  ASSERT_TRUE(encoded.SetString("path", "a b/c", true));
  EXPECT_EQ(encoded.GetString("path", false).value_or(""), "a%20b/c");
}

TEST_F(S3FSMetaImplTest, OwnersTravelEncodedAndBadAclsAreLeftOut) {
  FSMetaImplBase::Attributes attributes = FileAttributes();
  attributes.aclIds = {AddPosixAcl(0644, "J\xC3\xB6rg \xC3\x96")};
  const S3FSMetaImpl meta(attributes, share_);
  EXPECT_EQ(*meta.GetString("un", false), "J%C3%B6rg%20%C3%96");
  // The line break arrives as %0D%0A, so the value stays within one header line.
  EXPECT_EQ(*meta.GetString("gn", false), "staff%0D%0Ax-evil%3A%201");
  EXPECT_EQ(*meta.GetString("uid", false), "1000");

  // Reading back decodes the names and yields an id in share_.acls, through which the ACL is
  // looked up below.
  const FSMetaImplBase::Attributes back = meta.GetAttributes(share_);
  ASSERT_EQ(back.aclIds.size(), 1u);
  const BencEntity& dict = share_.acls->GetAclDict(back.aclIds[0]);
  EXPECT_EQ(dict.AsDict().GetStringView("un"), "J\xC3\xB6rg \xC3\x96");
  EXPECT_EQ(dict.AsDict().GetStringView("gn"), "staff\r\nx-evil: 1");
  EXPECT_EQ(dict.AsDict().GetInt64("perm", 0), 0644);

  LogCapture log(0xFFFFFFFFu);
  FSMetaImplBase::Attributes mismatched = FileAttributes();
  mismatched.aclIds = {AddPosixAcl(0600, "other")};
  // Perm 0600 contradicts the 0644 in the mode. The whole ACL is then left out, names and ids
  // alike, while the file's other pairs are kept.
  const S3FSMetaImpl left(mismatched, share_);
  EXPECT_FALSE(left.GetString("un", false).has_value());
  EXPECT_FALSE(left.GetString("uid", false).has_value());
  EXPECT_EQ(*left.GetString("mode", false), "33188");
  // Both numbers are logged in octal: the mode 33188 reads as 100644.
  EXPECT_TRUE(log.Contains("has perm 600, the mode 100644"));
}

TEST_F(S3FSMetaImplTest, AnOwnerNameRoundTripsThroughTheEmulator) {
  S3rver server;
  S3TestNetwork network;
  auto connection = network.Connect(S3TestNetwork::Credentials(server.Port(), "bkt"));
  FSMetaImplBase::Attributes attributes = FileAttributes();
  attributes.aclIds = {AddPosixAcl(0644, "J\xC3\xB6rg \xC3\x96")};
  const S3FSMetaImpl meta(attributes, share_);
  const S3MetadataMap pairs(meta.GetValues().begin(), meta.GetValues().end());
  auto put = std::make_shared<S3PutObjectRequest>("f", ByteVector("x", 1), pairs);
  connection->Request(put);
  // Stop here if the upload failed, since the HEAD below would then only report a missing object.
  ASSERT_FALSE(put->result.IsError()) << put->result.error.Format(false);
  auto head = std::make_shared<S3HeadObjectRequest>("f");
  connection->Request(head);
  ASSERT_FALSE(head->result.IsError());
  const S3FSMetaImpl read(head->result.metadata);
  EXPECT_EQ(read.GetValues(), meta.GetValues());
  // The comparison includes aclIds, so an ACL read back with equal content has to come out under
  // the id it already had.
  EXPECT_EQ(read.GetAttributes(share_), attributes);
}

}  // namespace
