/*
 * Exercises PidFile, which keeps a second agent from starting by locking a file that holds the
 * process id. Path and lock are static state, so the fixture points the path into a temporary
 * folder before each test and releases both afterwards. The calls go in the order TryLock,
 * WritePid, Unlock, and WritePid fails unless the lock is held.
 */
#include "core/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/Settings.h"
#include "support/FileLockHolder.h"
#include "support/TempFolder.h"

namespace {

const std::string kLockedMessage =
    "Can't lock pid file. It seems Quorvex Marlund Agent is already running";

TEST(PidFile, IsSyncPidInTheStorageFolderUnlessSet) {
  Settings::SetStoragePath("/var/lib/agent");
  PidFile::SetPath("");
  EXPECT_EQ(PidFile::GetPath(), "/var/lib/agent/sync.pid");
  PidFile::SetPath("/run/agent.pid");
  EXPECT_EQ(PidFile::GetPath(), "/run/agent.pid");
  Settings::SetStoragePath("");
}

class PidFileLockTest : public ::testing::Test {
 protected:
  PidFileLockTest() { PidFile::SetPath(path_); }
  ~PidFileLockTest() override {
    PidFile::Unlock();
    PidFile::SetPath("");
  }

  TempFolder folder_;
  // Built from folder_, so it must be declared after it. Both exist before the constructor body
  // passes the path on.
  const std::string path_ = folder_ / "sync.pid";
  const std::string ownPid_ = std::to_string(getpid()) + "\n";
};

TEST_F(PidFileLockTest, AFreshOrStaleFileIsTakenAndHoldsOnlyThePid) {
  // nullptr: no file yet. The others are left by agents that have ended.
  const std::vector<const char*> leftOver = {nullptr, "", "7\n",
                                             "123456789012345678901234567890\nmore\n"};
  for (const char* content : leftOver) {
    SCOPED_TRACE(content == nullptr ? "(none)" : content);
    // Unlock() leaves the previous round's file in place, so each round starts by removing it.
    unlink(path_.c_str());
    if (content != nullptr) folder_.Write("sync.pid", content);
    std::string message;
    ASSERT_TRUE(PidFile::TryLock(message)) << message;
    EXPECT_TRUE(PidFile::TryLock(message));  // held already
    EXPECT_TRUE(PidFile::WritePid());
    // Old content has to be cut off, not just overwritten from the start, or the tail of the
    // longest leftover would follow the pid.
    EXPECT_EQ(ReadFileText(path_), ownPid_);
    // Only here did TryLock() create the file, so only here does its mode come from PidFile.
    if (content == nullptr) {
      EXPECT_EQ(PermissionBits(path_), 0600);
    }
    PidFile::Unlock();
    // The file stays for the next agent.
    EXPECT_EQ(ReadFileText(path_), ownPid_);
  }
}

TEST_F(PidFileLockTest, AFileLockedByAnotherProcessNamesItsPid) {
  FileLockHolder holder(path_);
  ASSERT_TRUE(holder.Holds());
  struct Case {
    std::string content;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", kLockedMessage},
      {"4321\n", kLockedMessage + " with pid 4321\n"},
      // At most 19 bytes are shown.
      {"12345678901234567890123\n", kLockedMessage + " with pid 1234567890123456789"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.content);
    ASSERT_TRUE(WriteFileText(path_, test.content));
    std::string message;
    EXPECT_FALSE(PidFile::TryLock(message));
    // The content is shown as read: the newline after 4321 stays in the message, while the
    // 23-digit content is cut after its 19th digit.
    EXPECT_EQ(message, test.message);
    EXPECT_FALSE(PidFile::WritePid());
    EXPECT_EQ(ReadFileText(path_), test.content);
  }
}

// Whether anyone else (another open of the file) can take the lock now.
bool OthersCanLock(const std::string& path) {
  // A flock belongs to the open file description, so a second open competes with PidFile's lock
  // even within one process. Closing the descriptor gives up a lock taken here, so the probe
  // leaves nothing held.
  const int descriptor = open(path.c_str(), O_RDWR | O_CLOEXEC);
  const bool locked = descriptor >= 0 && flock(descriptor, LOCK_EX | LOCK_NB) == 0;
  if (descriptor >= 0) close(descriptor);
  return locked;
}

TEST_F(PidFileLockTest, TheLockLastsUntilUnlock) {
  std::string message;
  ASSERT_TRUE(PidFile::TryLock(message));
  ASSERT_TRUE(PidFile::WritePid());
  EXPECT_FALSE(OthersCanLock(path_));
  PidFile::Unlock();
  EXPECT_TRUE(OthersCanLock(path_));
  EXPECT_FALSE(PidFile::WritePid());
}

TEST_F(PidFileLockTest, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  const std::string target = folder_.Write("target", "kept");
  ASSERT_EQ(symlink(target.c_str(), path_.c_str()), 0);
  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {folder_ / "missing/sync.pid", "No such file or directory"},
      // A link planted at the path is not followed to another file.
      {path_, "Too many levels of symbolic links"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.path);
    PidFile::SetPath(test.path);
    std::string message;
    EXPECT_FALSE(PidFile::TryLock(message));
    EXPECT_EQ(message, "Can't open pid file " + test.path + ". " + test.reason);
  }
  // Nothing was truncated or written through the link.
  EXPECT_EQ(ReadFileText(target), "kept");
}

}  // namespace
