#include "api/desktop/SyncApiDescriptions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/acl/FSAclUnknown.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/util/PathVector.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

// The top object's keys appear in the text in byte order (the parsed
// dictionary holds them in that order).
bool KeysInByteOrder(const std::string& json) {
  size_t last = 0;
  const BencEntity parsed = JsonToBenc(json);
  for (const auto& [key, value] : parsed.GetMapUnchecked()) {
    // Searched onwards: nested objects may hold the same names earlier.
    const size_t at = json.find("\"" + key + "\":", last);
    if (at == std::string::npos) return false;
    last = at;
  }
  return true;
}

TEST(SyncApiDescriptionsTest, AJobWithoutFilesControllerAndAReadOnlyKey) {
  ScopedCoreLock lock;
  const std::shared_ptr<SyncSecret> readWrite = CreateSyncSecret(SyncSecret::GenerateNew());
  const std::string readOnly = readWrite->GetReadOnlySecretWithHost() + "@10.1.2.3:4000";
  TestTransfer job(BaseTransfer::kTransferJob, 77, 0);
  job.folderKey = FolderKey::Create(readOnly, 1);
  ASSERT_NE(job.folderKey, nullptr);

  BencEntity described(BENC_DICT);
  SyncApi::DescribeTransfer(job, described);
  const std::string json = described.ToJson();
  EXPECT_EQ(described.AsDict().GetInt64("id", 0), 77);
  EXPECT_EQ(described.AsDict().GetString("type"), "read_only");
  EXPECT_EQ(described.AsDict().GetString("secret"), readOnly) << "with the at sign and the host";
  struct Expected {
    const char* key;
    int64_t value;
  };
  for (const Expected& e : {Expected{"indexing", 0}, Expected{"idle", 1}, Expected{"loaded", 1},
                            Expected{"cluster_role", 0}, Expected{"error", 0},
                            Expected{"paused", 0}, Expected{"size", 0}}) {
    EXPECT_EQ(described.AsDict().GetInt64(e.key, -99), e.value) << e.key;
  }
  for (const char* absent : {"tree_hash", "tree_ts", "cluster_id", "sls_tree_hash", "dir"}) {
    EXPECT_EQ(described.Find(absent), nullptr) << absent;
  }
  EXPECT_NE(json.find(R"("errors":[])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("warnings":[])"), std::string::npos) << json;
  EXPECT_TRUE(KeysInByteOrder(json)) << json;
}

TEST(SyncApiDescriptionsTest, ATransferWithAControllerShowsItsTree) {
  ScopedCoreLock lock;
  TestTransfer folder(BaseTransfer::kSyncFolder, 5, 0);
  folder.folderKey = FolderKey::Create(SyncSecret::GenerateNew().Text(), 1);
  folder.filesController = std::make_shared<SyncFilesController>();
  BencEntity described(BENC_DICT);
  SyncApi::DescribeTransfer(folder, described);
  EXPECT_EQ(described.AsDict().GetString("type"), "read_write");
  ASSERT_NE(described.Find("tree_hash"), nullptr) << described.ToJson();
  EXPECT_EQ(described.AsDict().GetString("tree_hash").find_first_not_of("0123456789ABCDEF"),
            std::string::npos);
  EXPECT_NE(described.Find("tree_ts"), nullptr);
  EXPECT_EQ(described.AsDict().GetInt64("loaded", -1), 0) << "not initialised";
  EXPECT_EQ(described.Find("cluster_id"), nullptr) << "no cluster role";
}

class FileEntryDescriptionTest : public ::testing::Test {
 protected:
  FileEntryDescriptionTest() {
    folder_.folderKey = FolderKey::Create(SyncSecret::GenerateNew().Text(), 1);
    folder_.filesController = std::make_shared<SyncFilesController>();
    folder_.filesController->GetShare().acls = std::make_shared<FSAclStorage>();
  }

  const ShareContext& Share() { return folder_.filesController->GetShare(); }

  BencEntity Describe(const SyncFileEntry& entry) {
    BencEntity described(BENC_DICT);
    SyncApi::DescribeFileEntry(entry, described, folder_);
    return described;
  }

  uint32_t AddAcl(int64_t type, const char* tag) {
    BencEntity dict(BENC_DICT);
    dict.InsertInt64("type", type);
    dict.InsertString("tag", tag);
    return Share().acls->AddAcl(FSAclUnknown(std::move(dict)));
  }

  ScopedCoreLock lock_;
  TestTransfer folder_{BaseTransfer::kSyncFolder, 9, 0};
};

TEST_F(FileEntryDescriptionTest, AZeroLengthFileHasNoPieceKeys) {
  SyncFileEntry empty(Share(), PathVector::FromString("empty.txt", '/'), ByteVector(), 0, 0,
                      SyncFileEntry::kTypeFile);
  const BencEntity described = Describe(empty);
  EXPECT_EQ(described.AsDict().GetString("name"), "empty.txt");
  EXPECT_EQ(described.AsDict().GetString("disk_name"), "empty.txt");
  EXPECT_EQ(described.AsDict().GetString("type"), "file");
  EXPECT_EQ(described.AsDict().GetString("state"), "created");
  for (const char* absent :
       {"have_pieces", "total_pieces", "size", "link_target", "folder_exists_explicitly"}) {
    EXPECT_EQ(described.Find(absent), nullptr) << absent;
  }

  SyncFileEntry file(Share(), PathVector::FromString("data.bin", '/'),
                     ByteVector(std::string(20, 'h').data(), 20), 3, 70000,
                     SyncFileEntry::kTypeFile);
  const BencEntity full = Describe(file);
  EXPECT_EQ(full.AsDict().GetInt64("total_pieces", -1), 3);
  EXPECT_EQ(full.AsDict().GetInt64("have_pieces", -1), 0);
  EXPECT_EQ(full.AsDict().GetInt64("size", -1), 70000);
  std::string hex;
  for (int i = 0; i < 20; ++i) hex += "68";
  EXPECT_EQ(full.AsDict().GetString("hash"), hex);
}

TEST_F(FileEntryDescriptionTest, AFolderOnDiskWithAndWithoutTheExplicitFlag) {
  SyncFileEntry entry(Share(), PathVector::FromString("dir", '/'), SyncFileEntry::kTypeFolder);
  entry.SetSelectedForDownload(true);
  struct Case {
    bool exists;
    bool explicitFlag;
    int64_t shown;
  };
  for (const Case& c : {Case{false, true, 0}, Case{true, true, 1}, Case{true, false, 2}}) {
    entry.SetFlag(1, SyncFileEntry::kExists, c.exists);
    entry.SetFlag(3, SyncFileEntry::kFolderExists, c.explicitFlag);
    EXPECT_EQ(Describe(entry).AsDict().GetInt64("folder_exists_explicitly", -1), c.shown)
        << c.exists << c.explicitFlag;
  }
}

TEST_F(FileEntryDescriptionTest, AclsAreNamedByTheirTypeTheLaterOfATypeCounting) {
  SyncFileEntry entry(Share(), PathVector::FromString("f", '/'), ByteVector(), 0, 0,
                      SyncFileEntry::kTypeFile);
  ASSERT_TRUE(entry.SetAclIds({AddAcl(-3, "minus"), AddAcl(1, "first"), AddAcl(1, "second")}));
  const BencEntity described = Describe(entry);
  const std::string json = described.ToJson();
  const BencEntity* acls = described.Find("acls");
  ASSERT_NE(acls, nullptr) << json;
  ASSERT_NE(acls->Find("-3"), nullptr) << json;
  EXPECT_EQ(acls->Find("-3")->AsDict().GetString("tag"), "minus");
  ASSERT_NE(acls->Find("1"), nullptr) << json;
  EXPECT_EQ(acls->Find("1")->AsDict().GetString("tag"), "second");
  EXPECT_TRUE(KeysInByteOrder(json)) << json;
  EXPECT_LT(json.find(R"("acls":)"), json.find(R"("always_download":)")) << json;
}

}  // namespace
