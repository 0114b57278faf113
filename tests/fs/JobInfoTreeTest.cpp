/*
 * Checks a tree of path components whose nodes carry flag bits and locks, where a locked path
 * shows as bit 1 in HasFlags. Setting a flag or a lock creates the nodes on the way to its path,
 * and clearing or unlocking removes those that nothing needs any more. The tests cover exact
 * lookups, child order, which paths a lock blocks, pruning, and a guard that holds a flag for a
 * scope. Each test builds its own tree.
 */
#include "fs/JobInfoTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Takes ready components instead of text, so a test can pass a name with a zero byte in it.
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
  // Mask 18 is 16 | 2 and matches through bit 16 alone, while mask 0 shares no bit with any node
  // and is false even at the held path.
  for (const HasFlagsCase& c : cases) {
    EXPECT_EQ(tree.HasFlags(Path(c.path), c.mask), c.expected) << c.what;
  }
}

TEST(JobInfoTreeTest, ChildrenAreKeptInUnsignedByteOrder) {
  JobInfoTree tree;
  // Added out of order on purpose; sorted by unsigned bytes they are A, a, ab, abc, z, 0xC3.
  for (const char* name : {"\xC3", "z", "abc", "a", "A", "ab"}) tree.SetFlags(Path({name}), 2);
  // Each name is found, so the binary search saw them in order.
  for (const char* name : {"\xC3", "z", "abc", "a", "A", "ab"}) {
    EXPECT_TRUE(tree.HasFlags(Path({name}), 2)) << name;
  }
  // As a signed char 0xC3 would be -61 and sort before z.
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
  // 12 is 4 | 8. As 4 is already held the whole call is refused, and the free bit 8 is not set
  // either.
  EXPECT_FALSE(tree.SetFlags(Path({"a"}), 12));
  EXPECT_FALSE(tree.HasFlags(Path({"a"}), 8));
  EXPECT_TRUE(tree.SetFlags(Path({"a"}), 8));
}

TEST(JobInfoTreeTest, RootIsFreeUntilAJobIsRegisteredForTheEmptyPath) {
  JobInfoTree tree;
  tree.SetFlags(Path({}), 4 | 8);
  // The lock bit lands on b alone; a is created on the way and does not show it.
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
  // The same object is returned each time, so a walk's end can be recognised by its address.
  EXPECT_EQ(&end, &JobInfoTree::GetEndPosition());
  EXPECT_EQ(end.node, nullptr);
  EXPECT_TRUE(end.path.IsEmpty());
  EXPECT_EQ(end.index, 0u);
}

}  // namespace

namespace {

PathVector P(const char* text) {
  return PathVector::FromString(text, '/');
}

// The first path is locked in a fresh tree, then CanLock is asked about the second.
struct CanLockCase {
  const char* locked;
  const char* asked;
  bool expected;
};

// One path locked, CanLock asked for another: an ancestor, the path itself
// or anything below it is refused; a sibling and an unrelated path are not.
TEST(JobInfoTreeTest, CanLockRefusesThePathItsAncestorsAndWhatLiesBelow) {
  // Paths are compared by whole components: ab is unrelated to a/b, and a/bc is a sibling of a/b/c
  // although the texts begin alike. Locking the root, the empty path, blocks everything.
  const CanLockCase cases[] = {
      {"a", "a", false},        {"a", "a/b", false},     {"a", "", false},
      {"a", "b", true},         {"a/b", "a", false},     {"a/b", "a/b/c", false},
      {"a/b", "a/c", true},     {"a/b", "", false},      {"a/b", "ab", true},
      {"", "a", false},         {"", "", false},         {"a/b/c", "a/b", false},
      {"a/b/c", "a/b/d", true}, {"a/b/c", "a/bc", true},
  };
  for (const CanLockCase& c : cases) {
    JobInfoTree tree;
    ASSERT_TRUE(tree.CanLock(P(c.locked)));
    tree.Lock(P(c.locked));
    EXPECT_EQ(tree.GetLockCount(), 1u) << c.locked;
    EXPECT_EQ(tree.CanLock(P(c.asked)), c.expected) << c.locked << " locked, " << c.asked;
  }
}

// Locks count on the way down and unlocking prunes back to the bare root;
// a flag is independent of locks and keeps its node until both are gone.
TEST(JobInfoTreeTest, UnlockAndClearFlagsPruneWhatTheyLeaveEmpty) {
  JobInfoTree tree;
  tree.Lock(P("a/b"));
  tree.Lock(P("a/c/d"));
  EXPECT_EQ(tree.GetLockCount(), 2u);
  EXPECT_TRUE(tree.SetFlags(P("a"), 8));
  EXPECT_TRUE(tree.CanLock(P("x")));
  // Removes d and then c, which is left empty; a stays because it holds flag 8 and leads to a/b.
  tree.Unlock(P("a/c/d"));
  EXPECT_FALSE(tree.HasFlags(P("a/c/d"), 1));
  EXPECT_EQ(tree.GetLockCount(), 1u);
  // Flag 8 on a does not stand in the way of a lock below it.
  EXPECT_TRUE(tree.CanLock(P("a/c")));

  // With the flag gone, a has nothing of its own, yet pruning it now would lose the lock on a/b.
  tree.ClearFlags(P("a"), 8);
  EXPECT_FALSE(tree.HasFlagOnPathOrAbove(P("a/b"), 8));
  EXPECT_TRUE(tree.HasFlags(P("a/b"), 1)) << "a stays while a/b is locked below it";
  tree.Unlock(P("a/b"));
  EXPECT_EQ(tree.GetLockCount(), 0u);
  // The root can be locked only if no lock is counted below it, so this shows that the counts were
  // taken back all the way up.
  EXPECT_TRUE(tree.CanLock(P("")));
  // Only the root is left: a new flag on x and its removal leave nothing.
  EXPECT_TRUE(tree.SetFlags(P("x"), 4));
  EXPECT_FALSE(tree.SetFlags(P("x"), 4));
  tree.ClearFlags(P("x"), 4);
  EXPECT_FALSE(tree.HasFlags(P("x"), 0xFFFFFFFF));
  EXPECT_EQ(tree.GetLockCount(), 0u);
}

TEST(JobInfoTreeTest, HasFlagOnPathOrAboveLooksAtTheRootAncestorsAndThePath) {
  JobInfoTree tree;
  tree.SetFlags(P("a"), 8);
  tree.SetFlags(P("a/b/c/d"), 8);
  // Found on a, two levels above; the flag on a/b/c/d lies below the path and plays no part.
  EXPECT_TRUE(tree.HasFlagOnPathOrAbove(P("a/b/c"), 8));
  EXPECT_TRUE(tree.HasFlagOnPathOrAbove(P("a"), 8));
  EXPECT_FALSE(tree.HasFlagOnPathOrAbove(P("a/b/c"), 4));
  tree.ClearFlags(P("a"), 8);
  EXPECT_FALSE(tree.HasFlagOnPathOrAbove(P("a/b/c"), 8)) << "only a/b/c/d carries it";
  tree.SetFlags(P(""), 4);
  // Neither q nor r has a node, yet the root's flag is still found: the search does not depend on
  // the path existing.
  EXPECT_TRUE(tree.HasFlagOnPathOrAbove(P("q/r"), 4));
}

TEST(JobInfoTreeTest, FlagGuardClearsOnlyWhatItSetAndMovesItsDuty) {
  JobInfoTree tree;
  {
    JobInfoTree::FlagGuard first(tree, P("x"), 2);
    EXPECT_TRUE(first.IsHeld());
    // The bit is already held, so this guard gets nothing and its destructor must leave the first
    // guard's bit alone.
    JobInfoTree::FlagGuard second(tree, P("x"), 2);
    EXPECT_FALSE(second.IsHeld());
    // The move hands over the duty to clear the bit, leaving first with nothing to do at the end
    // of the scope.
    JobInfoTree::FlagGuard moved(std::move(first));
    EXPECT_FALSE(first.IsHeld());
    EXPECT_TRUE(moved.IsHeld());
  }
  EXPECT_FALSE(tree.HasFlags(P("x"), 2));
  EXPECT_TRUE(tree.SetFlags(P("x"), 2)) << "cleared once, by the moved guard";
}

TEST(JobInfoTreeDeathTest, UnlockingAPathThatIsNotLockedIsFatal) {
  JobInfoTree tree;
  tree.SetFlags(P("a"), 2);
  // a has a node with a flag but no lock, and b has no node at all. Each death check runs its call
  // in a child process, so the tree here is unchanged.
  EXPECT_DEATH(tree.Unlock(P("a")), "");
  EXPECT_DEATH(tree.Unlock(P("b")), "");
}

}  // namespace
