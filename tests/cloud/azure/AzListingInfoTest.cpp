// Folder listings and file information on the emulator, seeded by the
// service's own client library:
//   dir/ (marker, mode 16877), dir/a.txt (mode 33188), dir/sub/ (marker,
//   mode 16877), dir/sub/b.txt, dir/impl/c.txt (a folder without marker),
//   dir/link1024 and dir/link1025 (mode 41471), dir/dual and dir/dual/x (a
//   blob and a prefix of one name).
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "cloud/azure/AzDirectoryEnumImpl.h"
#include "cloud/azure/AzFileInfoImpl.h"
#include "cloud/azure/requests/AzPutBlobRequest.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "support/AzureBlobTestNetwork.h"

namespace {

SyncFileInfo Info(const std::string& path, uint32_t flags = 0) {
  return SyncFileInfo(std::make_shared<AzFileInfoImpl>(path, flags));
}

SyncFileInfo Listed(const std::string& parent, const AzBlobEntry& entry) {
  return SyncFileInfo(std::make_shared<AzFileInfoImpl>(parent, entry));
}

const std::string kRoot = std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount + "/cont";

class AzListingInfoTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    azurite_ = new Azurite();
    TempFolder folder;
    folder.Write("link1024", std::string(1024, 'x'));
    folder.Write("link1025", std::string(1025, 'y'));
    folder.Write("empty", "");
    folder.Write("abc", "abc");
    const AzureBlobClient client(azurite_->Port());
    client.Run({"create", "cont"});
    const struct {
      const char* name;
      const char* file;
      const char* mode;
    } blobs[] = {
        {"dir/", "empty", "mode=16877"},       {"dir/a.txt", "abc", "mode=33188"},
        {"dir/sub/", "empty", "mode=16877"},   {"dir/sub/b.txt", "abc", nullptr},
        {"dir/impl/c.txt", "abc", nullptr},    {"dir/link1024", "link1024", "mode=41471"},
        {"dir/link1025", "link1025", "mode=41471"}, {"dir/dual", "abc", nullptr},
        {"dir/dual/x", "abc", nullptr},
    };
    for (const auto& blob : blobs) {
      std::vector<std::string> arguments = {"put", "cont", blob.name, folder / blob.file};
      if (blob.mode != nullptr) arguments.push_back(blob.mode);
      client.Run(arguments);
    }
  }
  static void TearDownTestSuite() {
    delete azurite_;
    azurite_ = nullptr;
  }

  struct Child {
    uint32_t type;
    std::string name;
    bool hasMetadata;
    int marker;  // -1 not looked up, 0 none, 1 found
    std::string linkTarget;
    bool operator==(const Child&) const = default;
    friend void PrintTo(const Child& c, std::ostream* out) {
      *out << "{" << c.type << " " << c.name << " " << c.hasMetadata << " " << c.marker << " "
           << c.linkTarget.size() << "}";
    }
  };
  static std::map<std::string, Child> List(const std::string& path, int32_t flags) {
    std::map<std::string, Child> children;
    AzDirectoryEnumImpl listing(path, flags);
    while (listing.IsActive()) {
      EXPECT_FALSE(listing.GetError().IsError()) << listing.GetError().Format(false);
      if (listing.GetError().IsError()) break;
      const AzBlobEntry& entry = listing.GetEntry();
      children[listing.GetName()] = {listing.GetEntryType(), entry.name, entry.metadata != nullptr,
                                     entry.marker_looked_up ? int(entry.marker_exists) : -1,
                                     entry.link_target.value_or("")};
      if (!listing.MoveNext()) break;
    }
    return children;
  }

  static Azurite* azurite_;
  S3TestNetwork network_;
  AzureServing serving_{network_, AzureTestCredentials(azurite_->Port(), "cont")};
};
Azurite* AzListingInfoTest::azurite_ = nullptr;

TEST_F(AzListingInfoTest, ChildrenOfAFolderByFlags) {
  const std::string link(1024, 'x');
  struct Case {
    int32_t flags;
    std::map<std::string, Child> expected;
  };
  const Case cases[] = {
      // The folder's own marker is never listed. The prefix "dir/dual/"
      // and the blob "dir/dual" share a name: the blob comes first and the
      // prefix replaces it in this map.
      {0,
       {{"a.txt", {1, "dir/a.txt", false, -1, ""}},
        {"dual", {2, "dir/dual", false, -1, ""}},
        {"impl", {2, "dir/impl", false, -1, ""}},
        {"link1024", {1, "dir/link1024", false, -1, ""}},
        {"link1025", {1, "dir/link1025", false, -1, ""}},
        {"sub", {2, "dir/sub", false, -1, ""}}}},
      {6,
       {{"a.txt", {1, "dir/a.txt", true, -1, ""}},
        {"dual", {2, "dir/dual", false, 0, ""}},
        {"impl", {2, "dir/impl", false, 0, ""}},
        {"link1024", {3, "dir/link1024", true, -1, link}},
        {"link1025", {1, "dir/link1025", true, -1, ""}},
        {"sub", {2, "dir/sub", true, 1, ""}}}},
      {16,
       {{"a.txt", {1, "dir/a.txt", false, -1, ""}},
        {"b.txt", {1, "dir/sub/b.txt", false, -1, ""}},
        {"c.txt", {1, "dir/impl/c.txt", false, -1, ""}},
        {"dual", {1, "dir/dual", false, -1, ""}},
        {"x", {1, "dir/dual/x", false, -1, ""}},
        {"link1024", {1, "dir/link1024", false, -1, ""}},
        {"link1025", {1, "dir/link1025", false, -1, ""}},
        // The marker "dir/sub/" in a flat listing is the folder "dir/sub".
        {"sub", {2, "dir/sub", false, -1, ""}}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(List(kRoot + "/dir", c.flags), c.expected) << c.flags;
  }
  // Pages of one still bring every child.
  EXPECT_EQ(List(kRoot + "/dir", 8).size(), 6u);
  EXPECT_EQ(List(kRoot + "/dir", 24).size(), 8u);
  EXPECT_TRUE(List(kRoot + "/none", 0).empty());
  const AzDirectoryEnumImpl empty(kRoot + "/none", 0);
  EXPECT_FALSE(empty.IsActive());
}

TEST_F(AzListingInfoTest, InformationOfEachKind) {
  const SyncFileInfo file = Info(kRoot + "/dir/a.txt", 0);
  EXPECT_TRUE(file.IsFile());
  EXPECT_EQ(file.GetSize(), 3);
  EXPECT_GT(file.GetMTime(), 0);
  EXPECT_FALSE(file.GetEtag().empty());
  EXPECT_EQ(file.GetFSMeta().GetAttributes(ShareContext())->mode, 33188u);

  const SyncFileInfo marked = Info(kRoot + "/dir/sub", 0);
  EXPECT_TRUE(marked.IsDirectory());
  EXPECT_EQ(marked.GetObjectKind(), 1u);
  EXPECT_EQ(marked.GetFSMeta().GetAttributes(ShareContext())->mode, 16877u);
  const SyncFileInfo implied = Info(kRoot + "/dir/impl", 0);
  EXPECT_TRUE(implied.IsDirectory());
  EXPECT_EQ(implied.GetObjectKind(), 2u);
  EXPECT_EQ(implied.GetSize(), 0);
  EXPECT_EQ(implied.GetMTime(), -1);

  EXPECT_TRUE(Info(kRoot + "/dir/dual").IsFile());
  EXPECT_TRUE(Info(kRoot + "/dir/dual", AzFileInfoImpl::kFlagExpectFolder).IsDirectory());

  const SyncFileInfo link = Info(kRoot + "/dir/link1024", 0);
  EXPECT_TRUE(link.IsSymlink());
  EXPECT_EQ(link.GetLinkTarget(), std::string(1024, 'x'));
  const SyncFileInfo tooLong = Info(kRoot + "/dir/link1025", 0);
  EXPECT_TRUE(tooLong.Exists());
  EXPECT_FALSE(tooLong.IsSymlink());
  EXPECT_FALSE(tooLong.IsFile());
  EXPECT_EQ(tooLong.GetError().sync_error, SE_FS_INVALID_SYMLINK);

  const SyncFileInfo root = Info(kRoot, 0);
  EXPECT_TRUE(root.IsDirectory());
  EXPECT_EQ(root.GetObjectKind(), 1u);
  EXPECT_FALSE(root.GetEtag().empty());
  CloudStorage::Instance().GetStorage<AzCredentials>()->Set(
      AzureTestCredentials(azurite_->Port(), "nocontainer"), true);
  const SyncFileInfo missing = Info(std::string("cloud://azure/") + CloudEndpoints::kEmulatorAccount +
                                   "/nocontainer",
                               0);
  EXPECT_TRUE(missing.IsNotFound());
}

TEST_F(AzListingInfoTest, InformationFromListedEntries) {
  AzDirectoryEnumImpl listing(kRoot + "/dir", 6);
  std::map<std::string, bool> links;
  while (listing.IsActive() && !listing.GetError().IsError()) {
    const SyncFileInfo info = Listed(kRoot + "/dir", listing.GetEntry());
    if (listing.GetName() == "link1024") {
      EXPECT_TRUE(info.IsSymlink());
    }
    if (listing.GetName() == "link1025") {
      EXPECT_EQ(info.GetError().sync_error, SE_FS_INVALID_SYMLINK);
    }
    if (listing.GetName() == "sub") {
      EXPECT_TRUE(info.IsDirectory());
      EXPECT_EQ(info.GetObjectKind(), 1u);
      EXPECT_EQ(info.GetPath(), kRoot + "/dir/sub");
    }
    if (!listing.MoveNext()) break;
  }
  // Metadata without link targets: the target is read for the entry.
  AzDirectoryEnumImpl plain(kRoot + "/dir", 2);
  bool seen = false;
  while (plain.IsActive() && !plain.GetError().IsError()) {
    if (plain.GetName() == "link1024") {
      seen = true;
      EXPECT_EQ(plain.GetEntryType(), 1u);
      EXPECT_TRUE(Listed(kRoot + "/dir", plain.GetEntry()).IsSymlink());
    }
    if (!plain.MoveNext()) break;
  }
  EXPECT_TRUE(seen);
}

// A refresh forgets the error of the one before.
TEST_F(AzListingInfoTest, RefreshFindsWhatAppeared) {
  SyncFileInfo info = Info(kRoot + "/later.txt");
  EXPECT_TRUE(info.IsNotFound());
  auto connection = AzureConnect(network_, AzureTestCredentials(azurite_->Port(), "cont"));
  auto put = std::make_shared<AzPutBlobRequest>("later.txt", ByteVector("x", 1));
  connection->Request(put);
  ASSERT_FALSE(put->response.IsError());
  EXPECT_TRUE(info.Refresh(0));
  EXPECT_TRUE(info.IsFile());
  EXPECT_FALSE(info.GetError().IsError());
}

}  // namespace
