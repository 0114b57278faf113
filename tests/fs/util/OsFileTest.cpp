#include "fs/util/OsFile.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/TempFolder.h"

namespace {

class OsFileTest : public ::testing::Test {
 protected:
  std::string Path(const char* name) const { return folder_ / name; }

  TempFolder folder_;
};

TEST_F(OsFileTest, IsDirectoryForFoldersAndCloudPathsOnly) {
  std::filesystem::create_directory(Path("dir"));
  std::ofstream(Path("file")) << "x";
  std::filesystem::create_directory_symlink(Path("dir"), Path("link"));
  EXPECT_TRUE(OsFile::IsDirectory(Path("dir").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("file").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("link").c_str()));
  EXPECT_FALSE(OsFile::IsDirectory(Path("missing").c_str()));
  EXPECT_TRUE(OsFile::IsDirectory("cloud:"));
  EXPECT_TRUE(OsFile::IsDirectory("cloud:s3/bucket"));
  EXPECT_FALSE(OsFile::IsDirectory("cloud"));
}

TEST_F(OsFileTest, CreateDirectoryRefusesAnExistingEntry) {
  const mode_t saved = umask(022);
  errno = EBADF;
  EXPECT_TRUE(OsFile::CreateDirectory(Path("new").c_str()));
  EXPECT_EQ(errno, 0);
  struct stat info;
  ASSERT_EQ(stat(Path("new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  EXPECT_FALSE(OsFile::CreateDirectory(Path("new").c_str()));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_FALSE(OsFile::CreateDirectory(Path("missing/new").c_str()));
  EXPECT_EQ(errno, ENOENT);
  umask(saved);
}

TEST_F(OsFileTest, MakeDirectoryCanAcceptWhatExists) {
  std::ofstream(Path("file")) << "x";
  EXPECT_EQ(OsFile::MakeDirectory(Path("file").c_str(), 0777, true), 0);
  EXPECT_EQ(OsFile::MakeDirectory(Path("file").c_str(), 0777, false), -1);
  EXPECT_EQ(errno, EEXIST);
  const mode_t saved = umask(0);
  EXPECT_EQ(OsFile::MakeDirectory(Path("private").c_str(), 01700, false), 0);
  umask(saved);
  struct stat info;
  ASSERT_EQ(stat(Path("private").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
}

}  // namespace
