#include "fs/FileEntryPath.h"

#include <gtest/gtest.h>

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"

namespace {

// A folder tree with a/b (a file) and a/c, whose name on disk is "C".
class FileEntryPathTest : public ::testing::Test {
 protected:
  FileEntryPathTest() {
    file_ = fake_.AddFile("a/b", 3, 100);
    other_ = fake_.AddFile("a/c", 3, 100);
    other_->SetNameOnDisk("C");
    folder_ = fake_.Find("a");
  }
  std::string Root() { return fake_.Controller().GetFolderRootPath(); }

  ScopedCoreLock lock_;
  FakeFilesController fake_;
  SyncFileEntry* file_;
  SyncFileEntry* other_;
  SyncFileEntry* folder_;
};

TEST_F(FileEntryPathTest, FromEntryAndFromPath) {
  FileEntryPath fromEntry;
  fromEntry.InitFromEntry(file_, fake_.Controller());
  EXPECT_EQ(fromEntry.path, Root() + "/a/b");
  EXPECT_EQ(fromEntry.pathVector, PathVector({"a", "b"}, '/'));
  EXPECT_EQ(fromEntry.entry, file_);
  EXPECT_EQ(fromEntry.parent, folder_);
  EXPECT_EQ(fromEntry.info, nullptr);

  FileEntryPath fromPath;
  fromPath.InitFromPath(Root() + "/a/b", fake_.Controller());
  EXPECT_EQ(fromPath.pathVector, fromEntry.pathVector);
  EXPECT_EQ(fromPath.entry, file_);
  EXPECT_EQ(fromPath.parent, folder_);

  fromPath.InitFromPath(Root() + "/a/none", fake_.Controller());
  EXPECT_EQ(fromPath.parent, folder_);
  EXPECT_EQ(fromPath.entry, nullptr);
  fromPath.InitFromPath(Root() + "/x/none", fake_.Controller());
  EXPECT_EQ(fromPath.parent, nullptr);
  EXPECT_EQ(fromPath.entry, nullptr);
  fromPath.InitFromPath(Root() + "/a", fake_.Controller());
  EXPECT_EQ(fromPath.parent, fake_.Controller().GetRootEntry());
  EXPECT_EQ(fromPath.entry, folder_);
}

// The child named c is "C" on disk: by its name it is not the file at a/c,
// and without the tree's disk-name lookup nothing is.
TEST_F(FileEntryPathTest, NameOnDiskDecides) {
  FileEntryPath byName;
  byName.InitFromInfoAndRelativePath(SyncFileInfo::CreateEmpty(), "a/c", fake_.Controller(), true);
  EXPECT_EQ(byName.parent, folder_);
  EXPECT_EQ(byName.entry, nullptr);
  ASSERT_NE(byName.info, nullptr);
}

// The empty list names the root itself, which has no parent to find it in.
TEST_F(FileEntryPathTest, EmptyPathFindsNothing) {
  FileEntryPath path;
  path.parent = folder_;
  path.entry = file_;
  path.pathVector = PathVector('/');
  path.FindEntry(fake_.Controller(), true);
  EXPECT_EQ(path.parent, nullptr);
  EXPECT_EQ(path.entry, nullptr);
}

TEST_F(FileEntryPathTest, LoadFileInfoAsksTheBridge) {
  fake_.WriteFile("a/b", "abc", 100);
  FileEntryPath path;
  path.InitFromEntry(file_, fake_.Controller());
  const FSBridgeImpl bridge(Root());
  path.LoadFileInfo(bridge);
  ASSERT_NE(path.info, nullptr);
  EXPECT_TRUE(path.info->IsFile());
  EXPECT_EQ(path.info->GetSize(), 3u);
  path.path = Root() + "/missing";
  path.LoadFileInfo(bridge);
  EXPECT_TRUE(path.info->IsNotFound());
}

}  // namespace
