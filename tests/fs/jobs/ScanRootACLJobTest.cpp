#include "fs/jobs/ScanRootACLJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fs/AclMap.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

constexpr uid_t kNobody = 65534;

class ScanRootACLJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(fixture_.Path(".sync").c_str(), 0755), 0);
    fixture_.OnCore([&](SyncFilesController& c) {
      c.GetShare().serviceFolderPath = fixture_.Path(".sync");
      c.GetShare().posixAclMode = 1;
      c.GetShare().acls = std::make_shared<FSAclStorage>();
    });
  }
  std::string AclFile() const { return fixture_.Path(".sync/root_acl_entry"); }
  void WriteAclFile(const std::string& bytes, mode_t mode = 0600) {
    ASSERT_TRUE(WriteFileText(AclFile(), bytes));
    ASSERT_EQ(chmod(AclFile().c_str(), mode), 0);
  }
  // The reader's answer and its ACLs' JSON forms by kind.
  std::map<int32_t, std::string> Read(bool* gave = nullptr) {
    std::map<int32_t, std::string> read;
    fixture_.OnCore([&](SyncFilesController& c) {
      AclMap acls;
      const bool any = ScanRootACLJob::ReadRootAclFile(c, acls);
      if (gave != nullptr) *gave = any;
      for (const auto& [kind, acl] : acls) read[kind] = FSAcl::ToJson(*acl);
    });
    return read;
  }
  // The reader's lines, without their "FC[T]: ScanRootACLJob: " part.
  std::vector<std::string> ReaderLines() {
    std::vector<std::string> lines;
    const std::string prefix = "FC[T]: ScanRootACLJob: ";
    for (const std::string& line : log_.Lines()) {
      if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
  }

  ScanFolderFixture fixture_;
  LogCapture log_{0xFFFFFFFF};
};

// Each way the file can be unusable gives its line and no ACL; a missing file
// gives neither.
TEST_F(ScanRootACLJobTest, AnUnusableRootAclFileIsLoggedAndGivesNothing) {
  const std::string path = AclFile();
  const struct {
    const char* name;
    std::string bytes;
    std::string line;
  } cases[] = {
      {"too big", std::string(4096, 'x'), "root acl \"" + path + "\" file is too big: 4096"},
      {"not bencoded", "d4:acls", "can't parse root acl \"" + path + "\" file. File content: "},
      {"no acls list", "d4:aclsdee",
       "can't parse root acl \"" + path + "\" file, no 'acls' key. File content: "},
      {"not a dictionary", "li1ee",
       "can't parse root acl \"" + path + "\" file, no 'acls' key. File content: "},
      {"element not a dictionary", "d4:aclsli5eee",
       "can't parse root acl \"" + path + "\" file, invalid entry at index 0. Encoded entry: 5"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    WriteAclFile(test.bytes);
    log_.Clear();
    bool gave = true;
    EXPECT_TRUE(Read(&gave).empty());
    EXPECT_FALSE(gave);
    const std::vector<std::string> lines = ReaderLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, test.line.size()), test.line);
  }
  ASSERT_EQ(unlink(path.c_str()), 0);
  log_.Clear();
  EXPECT_TRUE(Read().empty());
  EXPECT_TRUE(ReaderLines().empty());
}

// 4095 bytes are read whole. Elements of kinds the POSIX mode applies
// natively (0) are dropped, an element that is no dictionary or has a
// "type" that is no integer is logged and skipped, and of two of one kind
// the later wins.
TEST_F(ScanRootACLJobTest, ReadsTheAclsTheStorageDoesNotKeep) {
  const std::string windows1 = "d1:ai1e4:sddl3:O:S4:typei1ee";
  const std::string windows2 = "d1:ai2e4:sddl3:O:S4:typei1ee";
  const std::string good =
      "d4:aclsld3:uidi0e4:typei0ee" + windows1 + "i7ed4:type1:xe" + windows2 + "ee";
  bool gave = false;
  WriteAclFile(good);
  const std::map<int32_t, std::string> read = Read(&gave);
  EXPECT_TRUE(gave);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read.begin()->first, 1);
  EXPECT_NE(read.begin()->second.find("\"a\":2"), std::string::npos) << read.begin()->second;
  const std::vector<std::string> lines = ReaderLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("invalid entry at index 2. Encoded entry: 7"), std::string::npos);
  EXPECT_NE(lines[1].find("invalid entry at index 3."), std::string::npos);

  // A padding key makes the file 4095 bytes, the most the reader takes.
  const std::string head = "d4:aclsld1:p";
  const std::string tail = "4:sddl3:O:S4:typei2eeee";
  const size_t room = 4095 - head.size() - tail.size();
  const size_t padding = room - 5;
  const std::string exact = head + std::to_string(padding) + ":" + std::string(padding, 'z') + tail;
  ASSERT_EQ(exact.size(), 4095u);
  WriteAclFile(exact);
  EXPECT_EQ(Read().count(2), 1u);
}

// The file is outside input: only the agent's user may have written it. One
// of another owner, one the group or others may write, and a link in its
// place are each logged and ignored.
TEST_F(ScanRootACLJobTest, AFileOthersCouldWriteIsIgnored) {
  ASSERT_EQ(geteuid(), 0u) << "the tests give files to another user";
  const std::string acls = "d4:aclsld4:sddl3:O:S4:typei1eeee";
  const std::string elsewhere = fixture_.Path("planted");
  const struct {
    const char* name;
    void (*make)(const std::string& path, const std::string& elsewhere);
    const char* reason;
  } cases[] = {
      {"own and private", [](const std::string&, const std::string&) {}, nullptr},
      {"another owner",
       [](const std::string& path, const std::string&) {
         ASSERT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
       },
       "not owned by the agent's user"},
      {"group-writable",
       [](const std::string& path, const std::string&) { ASSERT_EQ(chmod(path.c_str(), 0620), 0); },
       "writable by others"},
      {"world-writable",
       [](const std::string& path, const std::string&) { ASSERT_EQ(chmod(path.c_str(), 0602), 0); },
       "writable by others"},
      {"a link",
       [](const std::string& path, const std::string& other) {
         ASSERT_EQ(rename(path.c_str(), other.c_str()), 0);
         // Relative, so that it stays beneath the root, where a read follows it.
         ASSERT_EQ(symlink(("../" + other.substr(other.rfind('/') + 1)).c_str(), path.c_str()), 0);
       },
       "not a regular file"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    unlink(AclFile().c_str());
    WriteAclFile(acls);
    test.make(AclFile(), elsewhere);
    log_.Clear();
    const std::map<int32_t, std::string> read = Read();
    if (test.reason == nullptr) {
      EXPECT_EQ(read.count(1), 1u);
      EXPECT_TRUE(ReaderLines().empty());
      continue;
    }
    EXPECT_TRUE(read.empty());
    const std::vector<std::string> lines = ReaderLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "ignoring root acl \"" + AclFile() + "\" file: " + test.reason);
  }
}

// A tree without the pseudo-entry: the job reads the root's ACLs, writes
// them to the root ACL file (private to the agent's user) and records the
// pseudo-entry, ignored, as a link entry under the root. A link planted in
// the file's place is replaced, not written through.
TEST_F(ScanRootACLJobTest, AMissingPseudoEntryIsAdded) {
  const std::string victim = fixture_.Path("victim");
  ASSERT_TRUE(WriteFileText(victim, "precious"));
  ASSERT_EQ(symlink(victim.c_str(), AclFile().c_str()), 0);
  fixture_.OnCore(
      [&](SyncFilesController& c) { c.QueueRootAclScan(std::string(), ScanContext()); });
  ASSERT_TRUE(WaitFor([&] {
    bool found = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.GetRootEntry()->GetChildren().Find("root_acl_entry");
      found = entry != nullptr && entry->IsIgnored() && entry->IsRootAclEntry();
    });
    return found;
  }));
  EXPECT_TRUE(log_.Contains("FC[T]: ScanRootACLJob: root_acl_entry not presented, adding"));
  EXPECT_TRUE(log_.Contains("FC[T]: \"" + fixture_.Root() + "\" new acls: "));
  struct stat status;
  ASSERT_EQ(lstat(AclFile().c_str(), &status), 0);
  EXPECT_TRUE(S_ISREG(status.st_mode));
  EXPECT_EQ(ReadFileText(victim), "precious");
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  EXPECT_EQ(status.st_uid, geteuid());
}

}  // namespace

namespace {

// A periodic scan of a folder with an ACL mode compares the root's ACLs: the
// first adds the pseudo-entry, the next finds the ACLs as the entry has
// them.
TEST_F(ScanRootACLJobTest, PeriodicScansCompareTheRootAcls) {
  fixture_.RunScan();
  bool added = false;
  fixture_.OnCore([&](SyncFilesController& c) {
    added = c.GetRootEntry()->GetChildren().Find("root_acl_entry") != nullptr;
  });
  EXPECT_TRUE(added);
  EXPECT_TRUE(log_.Contains("FC[T]: ScanRootACLJob: root_acl_entry not presented, adding"));
  log_.Clear();
  fixture_.RunScan();
  EXPECT_TRUE(log_.Contains("FC[T]: ScanRootACLJob: root_acl_entry not updated on disk"));
  EXPECT_FALSE(log_.Contains("not presented"));
}

}  // namespace
