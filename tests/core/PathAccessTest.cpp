/*
 * Checks which paths CheckPathAccess allows for a given root, policy, whitelist and mode, using
 * real folders and symbolic links in a temporary folder. Most tests pass a table of cases to
 * Expect, which makes one call per row. Later tests look at the canonical path handed back, at
 * SyncManager applying its stored settings to the same check, and at how AppendPathComponent
 * chooses a separator.
 */
#include "core/PathAccess.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "support/TempFolder.h"

namespace {

// root/ with a/ (a folder), escape -> outside/, inner -> root/a and a loop
// of links, next to outside/.
class PathAccessTest : public testing::Test {
 protected:
  // The root has to exist before anything is made inside it. The link "loop" points to itself, so
  // no path through it can ever be resolved.
  PathAccessTest() : root_(temp_ / "root"), outside_(temp_ / "outside") {
    EXPECT_EQ(mkdir(root_.c_str(), 0700), 0);
    EXPECT_EQ(mkdir((root_ + "/a").c_str(), 0700), 0);
    EXPECT_EQ(mkdir(outside_.c_str(), 0700), 0);
    EXPECT_EQ(symlink(outside_.c_str(), (root_ + "/escape").c_str()), 0);
    EXPECT_EQ(symlink((root_ + "/a").c_str(), (root_ + "/inner").c_str()), 0);
    EXPECT_EQ(symlink((root_ + "/loop").c_str(), (root_ + "/loop").c_str()), 0);
  }

  // One row of a table: a path, the mode it is checked in and the expected verdict.
  struct Case {
    std::string path;
    int32_t mode;
    bool allowed;
  };

  void Expect(const std::string& root, int32_t policy, const std::vector<std::string>& whitelist,
              const std::vector<Case>& cases) const {
    // The trace names the path and mode, since a failure inside this shared loop would not show
    // which row it came from. The canonical path is not wanted here, so null is passed.
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path + " mode " + std::to_string(c.mode));
      EXPECT_EQ(CheckPathAccess(root, policy, whitelist, c.path, c.mode, nullptr), c.allowed);
    }
  }

  // Must stay the first data member, because root_ and outside_ are built from it in the
  // constructor.
  TempFolder temp_;
  const std::string root_;
  const std::string outside_;
};

TEST_F(PathAccessTest, WithoutRootOrWhitelistEveryPathPassesInEveryMode) {
  // The policy passed is the stricter one, which shows that it has no effect without a root. Even
  // the unresolvable loop and a missing relative path pass.
  for (int32_t mode : {kPathAccessUse, kPathAccessBrowse, kPathAccessCreate}) {
    Expect("", kRootPolicyBelowRoot, {},
           {{"/", mode, true},
            {outside_, mode, true},
            {root_ + "/loop/x", mode, true},
            {"relative/missing", mode, true}});
  }
  // A whitelist whose entries are no folders has no say either.
  Expect("", kRootPolicyAll, {temp_ / "missing", temp_.Write("file", "x")},
         {{outside_, kPathAccessUse, true}});

  // With no root, a relative path is taken from the working directory, and it does not have to
  // exist.
  std::string canonical;
  ASSERT_TRUE(CheckPathAccess("", 0, {}, "rel/x", kPathAccessUse, &canonical));
  // Given a null buffer, getcwd allocates one itself, so the result has to be released with free.
  char* current = getcwd(nullptr, 0);
  ASSERT_NE(current, nullptr);
  EXPECT_EQ(canonical, std::string(current) + "/rel/x");
  free(current);
}

TEST_F(PathAccessTest, BelowRootAllowsOnlyWhatLiesUnderTheRoot) {
  // The root itself may be browsed but not used. For creating, only the first-level folder must
  // exist: a/new/deeper passes though a/new is absent, while missing/new fails. Mode 3 is refused
  // even for a path that the use and browse modes allow.
  Expect(root_, kRootPolicyBelowRoot, {},
         {{root_, kPathAccessUse, false},
          {root_ + "/a", kPathAccessUse, true},
          {root_ + "/missing", kPathAccessUse, true},
          {outside_, kPathAccessUse, false},
          // Browsing may walk down to the root.
          {"/", kPathAccessBrowse, true},
          {temp_.Path(), kPathAccessBrowse, true},
          {root_, kPathAccessBrowse, true},
          {root_ + "/a", kPathAccessBrowse, true},
          {outside_, kPathAccessBrowse, false},
          // A new folder goes into an existing first-level folder.
          {root_ + "/new", kPathAccessCreate, false},
          {root_ + "/a/new", kPathAccessCreate, true},
          {root_ + "/a/new/deeper", kPathAccessCreate, true},
          {root_ + "/missing/new", kPathAccessCreate, false},
          {root_ + "/a", 3, false},
          // Relative paths are taken from the root.
          {"a", kPathAccessUse, true},
          {"a/new", kPathAccessCreate, true}});
}

TEST_F(PathAccessTest, AllAllowsTheRootAndEverythingBelowIt) {
  // Under this policy the root counts as inside itself, even for creating. The last row, a sibling
  // whose name merely begins with the root's text, shows that the match must end at a path
  // separator.
  Expect(root_, kRootPolicyAll, {},
         {{root_, kPathAccessUse, true},
          {root_ + "/a", kPathAccessUse, true},
          {root_, kPathAccessCreate, true},
          {root_ + "/new", kPathAccessCreate, true},
          {outside_, kPathAccessUse, false},
          {outside_, kPathAccessCreate, false},
          {root_ + "x", kPathAccessUse, false}});
}

TEST_F(PathAccessTest, ARootThatIsNoFolderOrAnUnknownPolicyRefusesEveryPath) {
  // A root that cannot be confirmed as a folder is not treated like an empty one: it refuses paths
  // instead of letting them all pass.
  Expect(temp_ / "missing", kRootPolicyAll, {}, {{temp_ / "missing/a", kPathAccessUse, false}});
  Expect(root_, 7, {}, {{root_ + "/a", kPathAccessUse, false}});
}

// The canonical comparison: neither a link nor ".." takes a path whose text
// lies inside the root or a whitelisted folder out of it.
TEST_F(PathAccessTest, LinksAndDotDotCannotLeadOutOfTheRoot) {
  // Both policies must give the same verdicts here, since links and ".." are resolved before
  // either is applied. For instance, root/a/../../outside begins with the root's text but resolves
  // to the folder next to it.
  for (int32_t policy : {kRootPolicyAll, kRootPolicyBelowRoot}) {
    SCOPED_TRACE(policy);
    Expect(root_, policy, {},
           {{root_ + "/escape", kPathAccessUse, false},
            {root_ + "/escape/x", kPathAccessUse, false},
            {root_ + "/escape/new", kPathAccessCreate, false},
            {"escape/x", kPathAccessUse, false},
            {root_ + "/a/../../outside", kPathAccessUse, false},
            {root_ + "/loop/x", kPathAccessUse, false},
            // A link that stays inside is judged by where it lands.
            {root_ + "/inner/x", kPathAccessUse, true},
            {root_ + "/inner/new", kPathAccessCreate, true}});
  }
  // The same holds for a whitelist without a root: inner/x is allowed because it lands in root/a,
  // though its text lies outside that entry.
  Expect("", kRootPolicyAll, {root_ + "/a"},
         {{root_ + "/a/x", kPathAccessUse, true},
          {root_ + "/inner/x", kPathAccessUse, true},
          {root_ + "/escape/x", kPathAccessUse, false},
          {root_ + "/a/../escape", kPathAccessUse, false}});
}

TEST_F(PathAccessTest, AWhitelistFolderConfinesPathsToItsEntries) {
  const std::vector<std::string> whitelist = {"missing", "a"};
  // Entries are relative to the root, and the missing one does not disable the other. Once an
  // entry is a folder, the root itself can no longer be used, although the policy alone would
  // allow that.
  Expect(root_, kRootPolicyAll, whitelist,
         {{root_ + "/a", kPathAccessUse, true},
          {root_ + "/a/x", kPathAccessCreate, true},
          {root_, kPathAccessUse, false},
          {outside_, kPathAccessUse, false},
          // The way down to an entry stays open for browsing.
          {root_, kPathAccessBrowse, true},
          {"/", kPathAccessBrowse, true},
          {outside_, kPathAccessBrowse, false}});
  // Without a root the entries are absolute, and the whitelist decides alone.
  Expect("", kRootPolicyBelowRoot, {outside_}, {{outside_, kPathAccessUse, true}});
}

// The canonical path is filled in for refused paths too, so a caller must go by the returned
// verdict and not by whether the string was set.
TEST_F(PathAccessTest, TheCanonicalFormIsThePathThatWasJudged) {
  std::string canonical;
  EXPECT_TRUE(
      CheckPathAccess(root_, kRootPolicyAll, {}, "inner/new", kPathAccessCreate, &canonical));
  // The link inner is replaced by its target and the missing last part is kept. The equality needs
  // a temporary folder whose own path contains no links.
  EXPECT_EQ(canonical, root_ + "/a/new");
  EXPECT_FALSE(CheckPathAccess(root_, kRootPolicyAll, {}, "escape", kPathAccessUse, &canonical));
  EXPECT_EQ(canonical, outside_);
}

TEST(PathAccessManagerTest, TheManagerJudgesWithItsRootPolicyAndWhitelist) {
  TempFolder temp;
  ASSERT_EQ(mkdir((temp / "a").c_str(), 0700), 0);
  SyncManager* manager = SyncManager::Create();
  // No root has been set yet, so the check passes. Each later expectation builds on the settings
  // made before it, so the order of the steps matters.
  EXPECT_TRUE(manager->CheckPathAccess(temp.Path(), kPathAccessUse));
  ASSERT_TRUE(manager->SetDirectoryRoot(temp.Path()));
  manager->SetDirectoryRootPolicy(kRootPolicyBelowRoot);
  EXPECT_FALSE(manager->CheckPathAccess(temp.Path(), kPathAccessUse));
  // A relative path is taken from the stored root, and b does not need to exist to be used.
  EXPECT_TRUE(manager->CheckPathAccess("b", kPathAccessUse));
  manager->SetDirectoryRootWhitelist({"a"});
  // The same path passed just before; the whitelist now confines use to a and what lies below it.
  EXPECT_FALSE(manager->CheckPathAccess("b", kPathAccessUse));
  EXPECT_TRUE(manager->CheckPathAccess("a/b", kPathAccessUse));
  SyncManager::Destroy();
}

TEST(AppendPathComponentTest, JoinsWithTheDirectorysOwnSeparator) {
  struct Case {
    std::string directory;
    std::string joined;
  };
  // A directory that starts with a backslash is joined with one, any other here with a slash. A
  // lone separator is not doubled, but a trailing one after a name is kept, so "a/" gives "a//x".
  const Case cases[] = {
      {"", "/x"}, {"/", "/x"}, {"\\", "\\x"}, {"\\a", "\\a\\x"}, {"a", "a/x"}, {"a/", "a//x"},
  };
  for (const Case& c : cases) {
    // The component can be a character literal or a std::string, and both forms must join alike.
    EXPECT_EQ(AppendPathComponent(c.directory, "x"), c.joined) << c.directory;
    EXPECT_EQ(AppendPathComponent(c.directory, std::string("x")), c.joined) << c.directory;
  }
}

}  // namespace
