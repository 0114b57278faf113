#include "util/posix/PosixUtil.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

TEST(IsAbsolutePath, SlashOrCloudPrefix) {
  struct Case {
    const char* path;
    bool absolute;
  };
  const Case cases[] = {
      {"/", true},    {"/a/b", true}, {"cloud:", true},   {"cloud:s3/b", true}, {"cloud", false},
      {"a/b", false}, {"", false},    {"Cloud:x", false}, {" /a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsAbsolutePath(c.path), c.absolute) << c.path;
    EXPECT_EQ(IsAbsolutePathSized(strlen(c.path), c.path), c.absolute) << c.path;
  }
  EXPECT_FALSE(IsAbsolutePath(nullptr));
  EXPECT_FALSE(IsAbsolutePathSized(0, "/a"));
  EXPECT_FALSE(IsAbsolutePathSized(5, "cloud:x"));  // only "cloud" is looked at
  EXPECT_TRUE(IsAbsolutePathSized(1, "/a"));
}

TEST(GetCurrentDirectory, MatchesGetcwd) {
  char* current = GetCurrentDirectory();
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(std::filesystem::path(current), std::filesystem::current_path());
  free(current);
}

class PosixPaths : public ::testing::Test {
 protected:
  TempFolder folder_;
  const std::string base_ = folder_.Path();
};

TEST_F(PosixPaths, CreateDirectoriesMakesOnlyTheParentsOfTheLastComponent) {
  EXPECT_TRUE(CreateDirectories((base_ + "/x/y/file").c_str()));
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/x/y"));
  EXPECT_FALSE(std::filesystem::exists(base_ + "/x/y/file"));
  EXPECT_TRUE(CreateDirectories((base_ + "/x/y/z/").c_str()));  // existing ones are fine
  EXPECT_TRUE(std::filesystem::is_directory(base_ + "/x/y/z"));
  EXPECT_TRUE(CreateDirectories("cloud:s3/bucket/dir/"));
  EXPECT_FALSE(std::filesystem::exists("cloud:s3"));

  std::ofstream(base_ + "/file") << "x";
  errno = 0;
  EXPECT_FALSE(CreateDirectories((base_ + "/file/sub/").c_str()));
  EXPECT_EQ(errno, ENOTDIR);
}

TEST_F(PosixPaths, ResolveRealPathResolvesOrFallsBackToTheLexicalForm) {
  std::filesystem::create_directories(base_ + "/real");
  std::filesystem::create_directory_symlink(base_ + "/real", base_ + "/link");
  EXPECT_EQ(ResolveRealPath((base_ + "/link/.").c_str(), false), base_ + "/real");
  EXPECT_EQ(ResolveRealPath((base_ + "/link/../none/./x").c_str(), false),
            base_ + "/none/x");  // missing: lexical, so the link's ".." is not followed
  EXPECT_EQ(ResolveRealPath("link/x", true), "link/x");
  EXPECT_EQ(ResolveRealPath(nullptr, true), "");
  LogCapture capture;
  EXPECT_EQ(ResolveRealPath("", false), "");
  EXPECT_EQ(capture.Count(), 1u);
}

TEST_F(PosixPaths, ResolveCanonicalPathFollowsTheExistingPartAndAppendsTheRest) {
  std::filesystem::create_directories(base_ + "/real/sub");
  std::filesystem::create_directory_symlink(base_ + "/real/sub", base_ + "/link");
  struct Case {
    std::string path;
    std::string canonical;  // empty: refused
  };
  const Case cases[] = {
      {base_ + "/link", base_ + "/real/sub"},
      {base_ + "/link/", base_ + "/real/sub"},
      {base_ + "/link/..", base_ + "/real"},
      {base_ + "/link/new/", base_ + "/real/sub/new"},
      {base_ + "/link/../new/./a/../b", base_ + "/real/new/b"},
      {base_ + "/missing/../link/x", base_ + "/real/sub/x"},
      {"cloud:s3/b//c/../d/", "cloud:s3/b/d"},
      {"/", "/"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string canonical = "unchanged";
    EXPECT_EQ(ResolveCanonicalPath(c.path, canonical), !c.canonical.empty()) << c.path;
    if (!c.canonical.empty()) {
      EXPECT_EQ(canonical, c.canonical) << c.path;
    }
  }
}

}  // namespace
