#include "fs/JobInfoTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

PathVector Path(const std::vector<std::string>& components) {
  return PathVector(components, '/');
}

TEST(JobInfoTreeTest, NewTreeHasOnlyAFreeRoot) {
  JobInfoTree tree;
  EXPECT_TRUE(tree.IsRootFree());
  for (uint32_t mask : {0u, 1u, 16u, 0xFFFFFFFFu}) {
    EXPECT_FALSE(tree.HasFlags(Path({}), mask)) << mask;
    EXPECT_FALSE(tree.HasFlags(Path({"a"}), mask)) << mask;
  }
}

struct HasFlagsCase {
  const char* what;
  std::vector<std::string> path;
  uint32_t mask;
  bool expected;
};

// The tree: 16 held on a/b/c; children a, abc, A, z and "\xC3x" under the
// root; a and a/b exist only on the way to a/b/c and carry no record.
TEST(JobInfoTreeTest, HasFlagsTestsOnlyTheNodeAtExactlyThePath) {
  JobInfoTree tree;
  ASSERT_TRUE(tree.SetFlags(Path({"a", "b", "c"}), 16));
  ASSERT_TRUE(tree.SetFlags(Path({"abc"}), 2));
  ASSERT_TRUE(tree.SetFlags(Path({"A"}), 4));
  ASSERT_TRUE(tree.SetFlags(Path({"z"}), 8));
  ASSERT_TRUE(tree.SetFlags(Path({"\xC3x"}), 8));

  const HasFlagsCase cases[] = {
      {"the held path", {"a", "b", "c"}, 16, true},
      {"another bit", {"a", "b", "c"}, 2, false},
      {"one shared bit suffices", {"a", "b", "c"}, 18, true},
      {"mask 0", {"a", "b", "c"}, 0, false},
      {"ancestor", {"a", "b"}, 16, false},
      {"descendant", {"a", "b", "c", "d"}, 16, false},
      {"node without a record", {"a"}, 0xFFFFFFFF, false},
      {"between a and abc", {"ab"}, 0xFFFFFFFF, false},
      {"past the last child", {"zz"}, 0xFFFFFFFF, false},
      {"before the first child", {"0"}, 0xFFFFFFFF, false},
      {"abc", {"abc"}, 2, true},
      {"case is not folded", {"abc"}, 4, false},
      {"A", {"A"}, 4, true},
      {"0xC3 orders after z", {"\xC3x"}, 8, true},
      {"z", {"z"}, 8, true},
      {"a component with a zero byte", {std::string("z\0", 2)}, 8, false},
      {"empty path tests the root", {}, 0xFFFFFFFF, false},
  };
  for (const HasFlagsCase& c : cases) {
    EXPECT_EQ(tree.HasFlags(Path(c.path), c.mask), c.expected) << c.what;
  }
}

TEST(JobInfoTreeTest, ChildrenAreKeptInUnsignedByteOrder) {
  JobInfoTree tree;
  for (const char* name : {"\xC3", "z", "abc", "a", "A", "ab"}) tree.SetFlags(Path({name}), 2);
  // Each name is found, so the binary search saw them in order.
  for (const char* name : {"\xC3", "z", "abc", "a", "A", "ab"}) {
    EXPECT_TRUE(tree.HasFlags(Path({name}), 2)) << name;
  }
  EXPECT_LT(JobInfoTree::Node::CompareName("z", "\xC3"), 0);
  EXPECT_LT(JobInfoTree::Node::CompareName("a", "ab"), 0);
  EXPECT_GT(JobInfoTree::Node::CompareName("abc", "ab"), 0);
  EXPECT_EQ(JobInfoTree::Node::CompareName("ab", "ab"), 0);
  // The name ends at its zero byte, even against a component's zero byte.
  EXPECT_LT(JobInfoTree::Node::CompareName("a", std::string_view("a\0b", 3)), 0);
}

TEST(JobInfoTreeTest, SetFlagsRefusesABitAlreadyHeld) {
  JobInfoTree tree;
  EXPECT_TRUE(tree.SetFlags(Path({"a"}), 4));
  EXPECT_FALSE(tree.SetFlags(Path({"a"}), 12));
  EXPECT_FALSE(tree.HasFlags(Path({"a"}), 8));
  EXPECT_TRUE(tree.SetFlags(Path({"a"}), 8));
}

TEST(JobInfoTreeTest, RootIsFreeUntilAJobIsRegisteredForTheEmptyPath) {
  JobInfoTree tree;
  tree.SetFlags(Path({}), 4 | 8);
  tree.Lock(Path({"a", "b"}));
  EXPECT_TRUE(tree.IsRootFree()) << "other root bits and jobs below do not count";
  EXPECT_TRUE(tree.HasFlags(Path({"a", "b"}), 1));
  EXPECT_FALSE(tree.HasFlags(Path({"a"}), 1));
  tree.Lock(Path({}));
  EXPECT_FALSE(tree.IsRootFree());
  EXPECT_TRUE(tree.HasFlags(Path({}), 1));
}

TEST(JobInfoTreeTest, EndPositionIsOneEmptyRecord) {
  const JobInfoTree::WalkPosition& end = JobInfoTree::GetEndPosition();
  EXPECT_EQ(&end, &JobInfoTree::GetEndPosition());
  EXPECT_EQ(end.node, nullptr);
  EXPECT_TRUE(end.path.IsEmpty());
  EXPECT_EQ(end.index, 0u);
}

}  // namespace
