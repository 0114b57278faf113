#include "fs/acl/posix/FSAclPosix.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "fs/SyncFileInfo.h"
#include "fs/acl/FSAcl.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

// What a tool prints, without its last newline.
std::string Tool(const std::vector<std::string>& arguments) {
  ToolResult result = RunTool(arguments);
  EXPECT_EQ(result.exitCode, 0) << arguments[0];
  if (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result.output;
}

// The first field of getent's line for key in database.
std::string GetentName(const std::string& database, uint32_t id) {
  const std::string line = Tool({"getent", database, std::to_string(id)});
  return line.substr(0, line.find(':'));
}

// Files in a folder of their own; other owners are only possible as root.
class FSAclPosixTest : public ::testing::Test {
 protected:
  static bool IsRoot() { return geteuid() == 0; }
  // nobody/nogroup as root, else this process's own ids.
  static uint32_t OtherUid() { return IsRoot() ? 65534 : getuid(); }
  static uint32_t OtherGid() { return IsRoot() ? 65534 : getgid(); }

  std::string File(const std::string& name, mode_t mode) {
    const std::string path = folder_.Write(name, "x");
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }

  TempFolder folder_;
};

TEST_F(FSAclPosixTest, LoadedFromAFileAsStatAndGetentSeeIt) {
  const std::string path = File("f", 0754);
  if (IsRoot()) {
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
  }
  const FSAclPosix acl(SyncFileInfo::CreateLocal(path));

  char octal[16];
  snprintf(octal, sizeof(octal), "%o", acl.GetPerm());
  EXPECT_EQ(Tool({"stat", "-c", "%u %g %a", path}),
            std::to_string(acl.GetUid()) + " " + std::to_string(acl.GetGid()) + " " + octal);
  EXPECT_EQ(acl.GetUserName(), GetentName("passwd", acl.GetUid()));
  EXPECT_EQ(acl.GetGroupName(), GetentName("group", acl.GetGid()));
}

TEST_F(FSAclPosixTest, ApplyByIdsAsGetfaclShowsIt) {
  const std::string path = File("f", 0777);
  const FSAclPosix acl(OtherUid(), OtherGid(), 0640, "", "");
  ASSERT_TRUE(acl.ApplyToPath(path, 1, 1)) << strerror(errno);
  const std::string shown = Tool({"getfacl", "-n", path});
  EXPECT_NE(shown.find("# owner: " + std::to_string(OtherUid()) + "\n"), std::string::npos)
      << shown;
  EXPECT_NE(shown.find("# group: " + std::to_string(OtherGid()) + "\n"), std::string::npos)
      << shown;
  for (const char* line : {"user::rw-\n", "group::r--\n", "other::---\n"}) {
    EXPECT_NE(shown.find(line), std::string::npos) << line << shown;
  }
}

// Set-user-id and set-group-id bits never come from a peer's or a stored
// ACL; the permission bits and the sticky bit do.
TEST_F(FSAclPosixTest, PrivilegeBitsAreNeverApplied) {
  struct Case {
    uint32_t perm;
    const char* applied;
  };
  for (const Case c : {Case{04755, "755"}, Case{02750, "750"}, Case{06777, "777"},
                       Case{01755, "1755"}, Case{0100644, "644"}}) {
    const std::string path = File("f" + std::to_string(c.perm), 0600);
    ASSERT_TRUE(FSAclPosix(getuid(), getgid(), c.perm, "", "").ApplyToPath(path, 1, 1));
    EXPECT_EQ(Tool({"stat", "-c", "%a", path}), c.applied) << std::oct << c.perm;
  }
}

TEST_F(FSAclPosixTest, ExtendedEntriesSurviveAnApply) {
  const std::string path = File("f", 0644);
  ASSERT_EQ(RunTool({"setfacl", "-m", "u:nobody:r", path}).exitCode, 0);
  ASSERT_TRUE(FSAclPosix(getuid(), getgid(), 0640, "", "").ApplyToPath(path, 1, 1));
  const std::string shown = Tool({"getfacl", path});
  EXPECT_NE(shown.find("user:nobody:r--"), std::string::npos) << shown;
  EXPECT_NE(shown.find("other::---"), std::string::npos) << shown;
}

// A link that took a file's place: applying the file's ACL must change
// neither the link's target (outside the folder, say) nor anything else.
TEST_F(FSAclPosixTest, LinkInAFilesPlaceIsRefused) {
  TempFolder outside;
  const std::string target = outside.Write("secret", "x");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  const std::string link = folder_ / "f";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string before = Tool({"stat", "-c", "%u %g %a", target});

  const FSAclPosix acl(OtherUid(), OtherGid(), 0666, "", "");
  errno = 0;
  EXPECT_FALSE(acl.ApplyToPath(link, 1, 1));
  EXPECT_EQ(errno, ELOOP);
  EXPECT_EQ(Tool({"stat", "-c", "%u %g %a", target}), before);
}

TEST_F(FSAclPosixTest, AppliedToALinkChangesTheLinksOwnerOnly) {
  if (!IsRoot()) GTEST_SKIP() << "giving a link another owner needs root";
  const std::string target = File("target", 0600);
  const std::string link = folder_ / "link";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::string targetBefore = Tool({"stat", "-c", "%u %g %a", target});

  ASSERT_TRUE(FSAclPosix(65534, 65534, 0777, "", "").ApplyToPath(link, 3, 1));
  EXPECT_EQ(Tool({"stat", "-c", "%u %g", link}), "65534 65534");
  EXPECT_EQ(Tool({"stat", "-c", "%u %g %a", target}), targetBefore);
}

TEST_F(FSAclPosixTest, ApplyByNames) {
  if (!IsRoot()) GTEST_SKIP() << "giving a file another owner needs root";
  const std::string nobody = GetentName("passwd", 65534);
  const std::string nogroup = GetentName("group", 65534);
  const std::string path = File("f", 0600);

  // Mode 3: the group by name, the owner stays.
  ASSERT_TRUE(FSAclPosix(1, 2, 0640, "", nogroup).ApplyToPath(path, 1, 3));
  EXPECT_EQ(Tool({"stat", "-c", "%u %g %a", path}), "0 65534 640");
  // Mode 2: both by name; the ids in the ACL do not count.
  ASSERT_TRUE(FSAclPosix(1, 2, 0644, nobody, nogroup).ApplyToPath(path, 1, 2));
  EXPECT_EQ(Tool({"stat", "-c", "%u %g %a", path}), "65534 65534 644");
  // A name unknown here changes nothing.
  EXPECT_FALSE(FSAclPosix(0, 0, 0600, "no-such-user-qm", nogroup).ApplyToPath(path, 1, 2));
  EXPECT_EQ(Tool({"stat", "-c", "%u %g %a", path}), "65534 65534 644");
}

TEST_F(FSAclPosixTest, MissingPathFails) {
  errno = 0;
  EXPECT_FALSE(FSAclPosix(getuid(), getgid(), 0600, "", "").ApplyToPath(folder_ / "none", 1, 1));
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
