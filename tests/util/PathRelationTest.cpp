#include "util/PathRelation.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

TEST(IsSubPath, TextualRule) {
  struct Case {
    const char* parent;
    const char* path;
    bool below;
  };
  const Case cases[] = {
      {"a/b", "a/b/c", true},    {"a/b", "a/bc", false}, {"a/b", "a/b", false},
      {"a/b/", "a/b/c", false},  {"", "/x", true},       {"", "x", false},
      {"/", "/x", false},        {"a/b", "a", false},    {"a/b", "A/b/c", false},
      {"/r", "/r/../etc", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSubPath(c.parent, c.path), c.below) << c.parent << " " << c.path;
  }
}

TEST(GetRelativePath, TakesWhatFollowsTheParentAndItsSlash) {
  LogCapture capture;
  EXPECT_EQ(GetRelativePath("a/b/c", "a/b"), "c");
  EXPECT_EQ(GetRelativePathView("a/b/c/d", "a/b"), "c/d");
  EXPECT_EQ(GetRelativePath("a/b", "a/b"), "");
  EXPECT_EQ(GetRelativePath("x/y/z", "a/b"), "z");  // only the parent's length counts
  EXPECT_EQ(GetRelativePath(std::string_view("a/b/c\0d", 7), "a/b"), "c");
  EXPECT_EQ(GetRelativePathView(std::string_view("a/b/c\0d", 7), "a/b").size(), 3u);
  EXPECT_EQ(capture.Count(), 0u);

  EXPECT_EQ(GetRelativePath("a/b/", "a/b"), "");
  EXPECT_EQ(capture.Count(), 1u);
  capture.Clear();
  EXPECT_EQ(GetRelativePath("a/bcd", "a/b"), "d");
  EXPECT_EQ(capture.Count(), 1u);
  capture.Clear();
  // Shorter than the parent: reported, and nothing outside the path is read.
  EXPECT_EQ(GetRelativePathView("a", "a/b/c"), "");
  EXPECT_GE(capture.Count(), 1u);
}

TEST(PathStartsWithAndPathCompare, CompareNormalComponents) {
  struct Case {
    const char* parent;
    const char* path;
    bool startsWith;
    bool compare;
  };
  const Case cases[] = {
      {"/x/y", "/x/y", false, true},
      {"/x", "/x/y", true, true},
      {"/x/", "/x/y", true, true},
      {"/x//y/.", "/x/y/z", true, true},
      {"/x/y", "/x/yz", false, false},
      {"/x/y", "/x", false, false},
      {"/x/a/../y", "/x/y/z", true, true},
      {"/", "/x", true, true},
      {"/", "/", false, true},
      {"/x/y", "/x/y/../../etc", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathStartsWith(c.parent, c.path), c.startsWith) << c.parent << " " << c.path;
    EXPECT_EQ(PathCompare(c.parent, c.path), c.compare) << c.parent << " " << c.path;
  }
}

// A folder root with a link inside it that points outside: textually the
// paths below the link look inside the root; for an access check they are not.
class PathAccessCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = folder_.Path();
    root_ = (base_ / "root").string();
    outside_ = (base_ / "outside").string();
    std::filesystem::create_directories(root_ + "/inner");
    std::filesystem::create_directories(outside_);
    std::ofstream(outside_ + "/secret") << "x";
    std::filesystem::create_directory_symlink(outside_, root_ + "/escape");
    std::filesystem::create_directory_symlink(root_ + "/inner", base_ / "alias");
    std::filesystem::create_symlink(outside_ + "/not-yet", root_ + "/dangling");
  }

  TempFolder folder_;
  std::filesystem::path base_;
  std::string root_;
  std::string outside_;
};

TEST_F(PathAccessCheck, LinksAndDotDotCannotLeaveTheRoot) {
  struct Case {
    std::string path;
    bool textBelow;
    bool accessBelow;
  };
  const Case cases[] = {
      {root_ + "/inner", true, true},
      {root_ + "/inner/new/deeper", true, true},  // not there yet: judged by where it lands
      {root_ + "/escape/secret", true, false},
      {root_ + "/escape/new-file", true, false},
      {root_ + "/dangling", true, false},  // creating it would create outside
      {root_ + "/dangling/x", true, false},
      {root_ + "/inner/../../outside/secret", true, false},
      {root_ + "/missing/../../outside", true, false},
      {root_, false, false},
      {root_ + "/", true, false},                   // the root itself
      {(base_ / "alias/x").string(), false, true},  // outside by text, inside in fact
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSubPath(root_, c.path), c.textBelow) << c.path;
    EXPECT_EQ(IsSubPath(root_, c.path, PathCheck::kAccess), c.accessBelow) << c.path;
    EXPECT_EQ(PathStartsWith(root_.c_str(), c.path.c_str(), PathCheck::kAccess), c.accessBelow)
        << c.path;
  }
  EXPECT_TRUE(PathStartsWith(root_.c_str(), (root_ + "/escape/secret").c_str()));
  EXPECT_TRUE(PathCompare(root_.c_str(), (root_ + "/.").c_str(), PathCheck::kAccess));
  EXPECT_FALSE(PathCompare(root_.c_str(), (root_ + "/escape").c_str(), PathCheck::kAccess));
  EXPECT_TRUE(
      PathCompare((base_ / "alias").c_str(), (root_ + "/inner").c_str(), PathCheck::kAccess));
}

TEST_F(PathAccessCheck, UnresolvablePathsAreNeverInside) {
  const std::string file = outside_ + "/secret";
  EXPECT_FALSE(IsSubPath(outside_, file + "/x", PathCheck::kAccess));  // a file used as folder
  EXPECT_FALSE(IsSubPath("", root_ + "/inner", PathCheck::kAccess));
  EXPECT_FALSE(IsSubPath(root_, "", PathCheck::kAccess));
  EXPECT_FALSE(IsSubPath(root_, std::string_view("/a\0b", 4), PathCheck::kAccess));
  EXPECT_FALSE(PathCompare("", root_.c_str(), PathCheck::kAccess));
  EXPECT_TRUE(PathCompare("", root_.c_str()));  // textually an empty parent holds everything

  std::filesystem::create_symlink(base_ / "loop", base_ / "loop");
  EXPECT_FALSE(IsSubPath(base_.string(), (base_ / "loop/x").string(), PathCheck::kAccess));
}

TEST_F(PathAccessCheck, TheSystemRootHoldsEveryOtherPath) {
  EXPECT_TRUE(IsSubPath("/", root_, PathCheck::kAccess));
  EXPECT_FALSE(IsSubPath("/", "/", PathCheck::kAccess));
  EXPECT_FALSE(IsSubPath("/", "/..", PathCheck::kAccess));
}

TEST_F(PathAccessCheck, RelativePathsResolveAgainstTheCurrentDirectory) {
  const std::filesystem::path saved = std::filesystem::current_path();
  std::filesystem::current_path(root_);
  EXPECT_TRUE(IsSubPath(root_, "inner/x", PathCheck::kAccess));
  EXPECT_FALSE(IsSubPath(root_, "escape/x", PathCheck::kAccess));
  EXPECT_FALSE(IsSubPath(root_, "inner/x"));  // textually relative: not below an absolute root
  std::filesystem::current_path(saved);
}

TEST_F(PathAccessCheck, IsSamePathResolvesLinks) {
  EXPECT_TRUE(IsSamePath((base_ / "alias").c_str(), (root_ + "/inner").c_str()));
  EXPECT_TRUE(IsSamePath((root_ + "/./inner/").c_str(), (root_ + "/inner").c_str()));
  EXPECT_FALSE(IsSamePath(root_.c_str(), outside_.c_str()));
  EXPECT_TRUE(IsSamePath((root_ + "/none/../x").c_str(), (root_ + "/x").c_str()));
}

}  // namespace
