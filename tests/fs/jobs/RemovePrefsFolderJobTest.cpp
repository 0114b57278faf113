// Removing a removed folder's preferences folder: whole when it lies inside
// the folder, only the agent's own items when it lies elsewhere, and never
// through a symbolic link.

#include "fs/jobs/RemovePrefsFolderJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "logging/LogClass.h"
#include "support/ControllerOnPools.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/posix/PosixUtil.h"

namespace {

namespace fs = std::filesystem;

// The upper-case hexadecimal share id the tests' database names start with.
constexpr const char* kDbPrefix = "ABCD01";

void MakeFolder(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}
void MakeFile(const std::string& path) {
  ASSERT_TRUE(WriteFileText(path, "x")) << path;
}

// The names in folder, sorted; "-" when the folder is gone.
std::vector<std::string> Names(const std::string& folder) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(folder, error))) return {"-"};
  std::vector<std::string> names;
  for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
    names.push_back(item.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Lines of the job, in order.
std::vector<std::string> JobLines(const LogCapture& log) {
  LogClass::Instance().Flush();
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("RemovePrefsFolderJob:", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// Everything the agent keeps in a preferences folder, and a folder outside
// that a link inside points at.
void FillWithAgentItems(const std::string& prefs) {
  MakeFile(prefs + "/IgnoreList");
  MakeFile(prefs + "/StreamsList");
  MakeFolder(prefs + "/Streams");
  MakeFile(prefs + "/Streams/0A0B");
  MakeFolder(prefs + "/tmp_files");
  MakeFolder(prefs + "/Archive");
  MakeFile(prefs + "/Archive/old.txt");
  MakeFile(prefs + "/" + std::string(kDbPrefix) + ".db");
  MakeFile(prefs + "/" + std::string(kDbPrefix) + ".files2.db");
  MakeFile(prefs + "/abcd01.7.db-wal");
}

class RemovePrefsFolderJobTest : public testing::Test {
 protected:
  void SetUp() override {
    MakeFolder(root_);
    MakeFolder(prefs_);
    MakeFolder(outside_);
    MakeFile(outside_ + "/keep.txt");
  }

  // Runs the job's steps in place, as the disk thread and the core thread
  // would.
  static void Run(const std::string& prefs, const std::string& root) {
    RemovePrefsFolderJob job(prefs, root, kDbPrefix);
    EXPECT_TRUE(job.Execute());
    EXPECT_TRUE(job.Complete());
  }

  LogCapture log_{LogCategory::kFiles};
  TempFolder temp_;
  const std::string root_ = RealPath(temp_.Path().c_str(), false) + "/root";
  const std::string prefs_ = root_ + "/.sync";
  const std::string outside_ = RealPath(temp_.Path().c_str(), false) + "/outside";
};

// A removed folder with the setting on: the job runs on the drive's disk
// pool, logs its three lines and the whole .sync goes, while a link inside it
// loses nothing of what it points at.
TEST_F(RemovePrefsFolderJobTest, RemovedFolderLosesItsWholePrefsFolderOnTheDiskPool) {
  FillWithAgentItems(prefs_);
  MakeFile(prefs_ + "/something-else");
  ASSERT_EQ(symlink(outside_.c_str(), (prefs_ + "/link").c_str()), 0);
  ControllerOnPools pools;
  ASSERT_TRUE(pools.OnCore([&] {
    SyncFilesController& c = pools.Controller();
    c.SetRootPath(root_);
    c.GetShare().serviceFolderPath = prefs_;
    ASSERT_TRUE(
        c.settings->SetValueFromText(TransferSettings::kTransferJobRemovePrefsFolder, "true"));
    c.initialized = true;
    c.RemovePrefsFolder();
    EXPECT_TRUE(c.removed);
  }));
  ASSERT_TRUE(WaitFor([&] { return JobLines(log_).size() == 3; }));
  EXPECT_EQ(JobLines(log_), (std::vector<std::string>{"RemovePrefsFolderJob: Start",
                                                      "RemovePrefsFolderJob: Removing " + prefs_,
                                                      "RemovePrefsFolderJob: End"}));
  EXPECT_EQ(Names(prefs_), std::vector<std::string>{"-"});
  EXPECT_EQ(Names(outside_), std::vector<std::string>{"keep.txt"});
  EXPECT_EQ(Names(root_), std::vector<std::string>{});
}

// With the setting off the folder is still marked removed, and nothing is
// queued or deleted.
TEST_F(RemovePrefsFolderJobTest, WithTheSettingOffNothingIsRemoved) {
  MakeFile(prefs_ + "/IgnoreList");
  ControllerOnPools pools;
  ASSERT_TRUE(pools.OnCore([&] {
    SyncFilesController& c = pools.Controller();
    c.SetRootPath(root_);
    c.GetShare().serviceFolderPath = prefs_;
    c.initialized = true;
    c.RemovePrefsFolder();
    EXPECT_TRUE(c.removed);
  }));
  pools.Settle();
  EXPECT_TRUE(JobLines(log_).empty());
  EXPECT_EQ(Names(prefs_), std::vector<std::string>{"IgnoreList"});
}

// A preferences folder outside the folder root may be a folder of the
// user's: only the agent's items go, and the folder only when left empty.
TEST_F(RemovePrefsFolderJobTest, APrefsFolderOutsideTheRootLosesOnlyTheAgentsItems) {
  struct Case {
    const char* name;
    std::vector<std::string> userItems;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"user files stay",
       {"notes.txt", "Archive.bak", "EEEE.db", "db"},
       {"Archive.bak", "EEEE.db", "db", "notes.txt"}},
      {"nothing else: the folder goes", {}, {"-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefs = outside_ + "/template";
    MakeFolder(prefs);
    FillWithAgentItems(prefs);
    for (const std::string& item : c.userItems) MakeFile(prefs + "/" + item);
    Run(prefs, root_);
    EXPECT_EQ(Names(prefs), c.left);
    fs::remove_all(prefs);
  }
  EXPECT_EQ(Names(outside_), std::vector<std::string>{"keep.txt"});
}

// Only a real folder strictly inside the root, after links are resolved,
// counts as inside.
TEST_F(RemovePrefsFolderJobTest, InsideTheRootMeansAFolderStrictlyBelowItsCanonicalPath) {
  MakeFolder(root_ + "/a");
  MakeFolder(root_ + "/a/b");
  MakeFolder(root_ + "X");
  ASSERT_EQ(symlink(outside_.c_str(), (root_ + "/toOutside").c_str()), 0);
  ASSERT_EQ(symlink((root_ + "/a").c_str(), (root_ + "/toInside").c_str()), 0);
  const std::string alias = temp_ / "alias";
  ASSERT_EQ(symlink(root_.c_str(), alias.c_str()), 0);
  struct Case {
    std::string path;
    bool inside;
  };
  const std::vector<Case> cases = {
      {prefs_, true},
      {root_ + "/a/b", true},
      {prefs_ + "/", true},
      {alias + "/.sync", true},
      {root_, false},
      {root_ + "/", false},
      {root_ + "/.", false},
      {root_ + "X", false},
      {root_ + "/../outside", false},
      {root_ + "/a/../../outside", false},
      {root_ + "/toOutside", false},
      {root_ + "/toInside", false},
      {root_ + "/missing", false},
      {outside_, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RemovePrefsFolderJob::IsStrictlyInside(c.path, root_), c.inside) << c.path;
  }
}

// A preferences path that is a link is never followed: neither what it
// points at nor the link goes, and the failure is logged.
TEST_F(RemovePrefsFolderJobTest, APrefsPathThatIsALinkIsNotFollowed) {
  ASSERT_EQ(rmdir(prefs_.c_str()), 0);
  FillWithAgentItems(outside_);
  ASSERT_EQ(symlink(outside_.c_str(), prefs_.c_str()), 0);
  const std::vector<std::string> before = Names(outside_);
  Run(prefs_, root_);
  EXPECT_EQ(Names(outside_), before);
  struct stat info {};
  EXPECT_EQ(lstat(prefs_.c_str(), &info), 0);
  LogClass::Instance().Flush();
  EXPECT_TRUE(log_.Contains("RemovePrefsFolderJob: Unable to remove prefs folder " + prefs_));
}

}  // namespace
