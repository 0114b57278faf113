#include "util/posix/PosixFile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/TempFolder.h"
#include "util/posix/PosixUtil.h"

namespace {

TEST(PosixFile, CreateDirectoriesMakesEveryMissingFolderPrivate) {
  TempFolder folder;
  EXPECT_TRUE(CreateDirectories((folder / "a/b/c/").c_str(), 0700));
  for (const char* path : {"a", "a/b", "a/b/c"}) EXPECT_EQ(PermissionBits(folder / path), 0700);
  EXPECT_TRUE(CreateDirectories((folder / "a/b/").c_str(), 0700));
  ASSERT_TRUE(WriteFileText(folder / "file", "x"));
  EXPECT_FALSE(CreateDirectories((folder / "file/below/").c_str(), 0700));
  EXPECT_FALSE(CreateDirectories((folder / "file/").c_str(), 0700));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST(PosixFile, ListFolderGivesTheNamesWithoutDots) {
  TempFolder folder;
  for (const char* name : {"b", "a", ".hidden"}) ASSERT_TRUE(WriteFileText(folder / name, ""));
  std::vector<std::string> names;
  ASSERT_TRUE(ListFolder(folder.Path(), &names));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".hidden", "a", "b"}));
  EXPECT_FALSE(ListFolder(folder / "missing", &names));
}

TEST(PosixFile, FreeDiskSpaceOfAFolderAndOfNothing) {
  TempFolder folder;
  uint64_t bytes = 0;
  ASSERT_TRUE(GetFreeDiskSpace(folder.Path(), &bytes));
  EXPECT_GT(bytes, 0u);
  bytes = 7;
  EXPECT_FALSE(GetFreeDiskSpace(folder / "missing", &bytes));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(bytes, 7u);
}

}  // namespace
