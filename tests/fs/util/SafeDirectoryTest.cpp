#include "fs/util/SafeDirectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "support/TempFolder.h"

namespace {

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::pair<std::string, SafeDirectory::Kind>> Listed(const SafeDirectory& folder) {
  std::vector<SafeDirectory::Item> items;
  EXPECT_EQ(folder.List(items), 0);
  std::vector<std::pair<std::string, SafeDirectory::Kind>> listed;
  for (const SafeDirectory::Item& item : items) listed.emplace_back(item.name, item.kind);
  std::sort(listed.begin(), listed.end());
  return listed;
}

class SafeDirectoryTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir((root_ / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root_ / "a/b").c_str(), 0755), 0);
    root_.Write("a/b/file.txt", "x");
    ASSERT_EQ(mkdir((outside_ / "secret").c_str(), 0755), 0);
    outside_.Write("secret/keep.txt", "keep");
  }

  TempFolder root_;
  TempFolder outside_;
};

// Only plain paths down from the root are opened; anything that climbs,
// stands still or is absolute is refused before the system is asked.
TEST_F(SafeDirectoryTest, RefusesRelativePathsThatAreNotPlainPathsDown) {
  const struct {
    const char* relative;
    int error;
  } cases[] = {
      {"", 0},
      {"a", 0},
      {"a/b", 0},
      {"..", EINVAL},
      {"a/../a", EINVAL},
      {".", EINVAL},
      {"a//b", EINVAL},
      {"/a", EINVAL},
      {"a/", EINVAL},
      {"a/b/..", EINVAL},
      {"missing", ENOENT},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.relative);
    int error = -1;
    const SafeDirectory folder = SafeDirectory::Open(root_.Path(), test.relative, '/', error);
    EXPECT_EQ(error, test.error);
    EXPECT_EQ(folder.IsOpen(), test.error == 0);
  }
  EXPECT_FALSE(SafeDirectory::IsPlainRelativePath(std::string("a\0b", 3), '/'));
}

// A link on the way down is never followed, whether at the end or in the
// middle of the path, and a listing types a link as a link.
TEST_F(SafeDirectoryTest, NeverOpensAFolderThroughALink) {
  ASSERT_EQ(symlink(outside_.Path().c_str(), (root_ / "a/out").c_str()), 0);
  ASSERT_EQ(mkfifo((root_ / "a/pipe").c_str(), 0600), 0);
  for (const char* relative : {"a/out", "a/out/secret"}) {
    SCOPED_TRACE(relative);
    int error = 0;
    EXPECT_FALSE(SafeDirectory::Open(root_.Path(), relative, '/', error).IsOpen());
    EXPECT_TRUE(error == ELOOP || error == ENOTDIR) << error;
  }
  int error = 0;
  const SafeDirectory a = SafeDirectory::Open(root_.Path(), "a", '/', error);
  ASSERT_EQ(error, 0);
  using Kind = SafeDirectory::Kind;
  const std::vector<std::pair<std::string, Kind>> expected = {
      {"b", Kind::kDirectory}, {"out", Kind::kLink}, {"pipe", Kind::kOther}};
  EXPECT_EQ(Listed(a), expected);
}

// Removing a tree that holds a link to a folder outside removes the link
// and leaves everything behind it; the tree itself goes whole.
TEST_F(SafeDirectoryTest, RemovesATreeWithoutReachingThroughItsLinks) {
  ASSERT_EQ(symlink((outside_ / "secret").c_str(), (root_ / "a/b/link").c_str()), 0);
  int error = 0;
  const SafeDirectory top = SafeDirectory::Open(root_.Path(), "", '/', error);
  ASSERT_EQ(error, 0);
  std::vector<std::string> failures;
  EXPECT_EQ(top.RemoveTree("a", [&](const std::string& path, int) { failures.push_back(path); }),
            0);
  EXPECT_TRUE(failures.empty());
  EXPECT_FALSE(Exists(root_ / "a"));
  EXPECT_EQ(ReadFileText(outside_ / "secret/keep.txt"), "keep");
}

// A link removed as a single item is the link alone; a folder with content
// is not removed as a single item.
TEST_F(SafeDirectoryTest, RemovesOneItemAsWhatItIs) {
  ASSERT_EQ(symlink((outside_ / "secret").c_str(), (root_ / "link").c_str()), 0);
  int error = 0;
  const SafeDirectory top = SafeDirectory::Open(root_.Path(), "", '/', error);
  EXPECT_EQ(top.RemoveChild("link"), 0);
  EXPECT_FALSE(Exists(root_ / "link"));
  EXPECT_TRUE(Exists(outside_ / "secret/keep.txt"));
  EXPECT_EQ(top.RemoveChild("a"), ENOTEMPTY);
  EXPECT_EQ(top.RemoveChild("missing"), ENOENT);
}

// A folder on another file system is neither entered nor removed: /proc is
// never on the root's device.
TEST_F(SafeDirectoryTest, StaysOnTheStartingFileSystem) {
  int error = 0;
  EXPECT_FALSE(SafeDirectory::Open("/", "proc", '/', error).IsOpen());
  EXPECT_EQ(error, EXDEV);
  const SafeDirectory top = SafeDirectory::Open("/", "", '/', error);
  ASSERT_EQ(error, 0);
  std::vector<std::string> failures;
  EXPECT_EQ(top.RemoveTree("proc",
                           [&](const std::string& path, int code) {
                             failures.push_back(path + ":" + std::to_string(code));
                           }),
            EXDEV);
  EXPECT_EQ(failures, std::vector<std::string>{"proc:" + std::to_string(EXDEV)});
  EXPECT_TRUE(Exists("/proc/self"));
}

// A rename moves the item itself and never replaces what is at the target.
TEST_F(SafeDirectoryTest, RenamesAnItemWithoutReplacing) {
  int error = 0;
  const SafeDirectory b = SafeDirectory::Open(root_.Path(), "a/b", '/', error);
  ASSERT_EQ(error, 0);
  outside_.Write("taken.txt", "old");
  EXPECT_EQ(b.RenameChild("file.txt", outside_ / "taken.txt"), EEXIST);
  EXPECT_EQ(b.RenameChild("file.txt", outside_ / "moved.txt"), 0);
  EXPECT_EQ(ReadFileText(outside_ / "moved.txt"), "x");
  EXPECT_EQ(ReadFileText(outside_ / "taken.txt"), "old");
}

}  // namespace
