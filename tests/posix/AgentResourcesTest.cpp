// The agent as built watches the drives of the machine: with debug category 2
// its first drive sampling logs every local mount point.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/OwnNetNamespace.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// The file system types of local disks.
const std::set<std::string> kLocalTypes = {"ext2", "ext3", "ext4",  "xfs",   "btrfs", "zfs",
                                           "f2fs", "ntfs", "ntfs3", "exfat", "vfat"};

// The mount points findmnt lists for local disks; names with escapes are
// left out.
std::vector<std::string> LocalMountPoints() {
  std::string output;
  if (!RunProgram({"findmnt", "--raw", "--noheadings", "--output", "TARGET,FSTYPE"}, output)) {
    ADD_FAILURE() << "findmnt failed";
    return {};
  }
  std::vector<std::string> mountPoints;
  for (size_t start = 0; start < output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(start, end - start);
    start = end + 1;
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.find('\\') != std::string::npos) continue;
    if (kLocalTypes.count(line.substr(space + 1)) != 0)
      mountPoints.push_back(line.substr(0, space));
  }
  return mountPoints;
}

TEST(AgentResources, TheFirstDriveSamplingLogsEveryLocalMountPoint) {
  ASSERT_TRUE(EnterOwnNetNamespace());
  TempFolder home;
  TempFolder storage;
  ScopedEnv homeVariable("HOME", home.Path().c_str());
  ScopedEnv debugLog("QUORVEX_SYNC_DEBUG_LOG", "2");
  ScopedEnv features("QUORVEX_SYNC_DEBUG_FEATURES", nullptr);
  const std::vector<std::string> mountPoints = LocalMountPoints();
  ASSERT_FALSE(mountPoints.empty());

  const std::string log = storage / "sync.log";
  RunningProgram agent({QM_AGENT_PROGRAM, "--nodaemon", "--storage", storage.Path(), "--log", log},
                       storage.Path(), storage / "output.txt");
  ASSERT_TRUE(agent.Started());
  const auto logged = [](const std::string& text, const std::string& mountPoint) {
    return text.find("SYS_RES: drive \"" + mountPoint + "\", id: ") != std::string::npos;
  };
  const bool ended = WaitFor([&] {
    const std::string text = ReadFileText(log);
    for (const std::string& mountPoint : mountPoints) {
      if (!logged(text, mountPoint)) return false;
    }
    return true;
  });
  const std::string text = ReadFileText(log);
  EXPECT_TRUE(ended);
  for (const std::string& mountPoint : mountPoints)
    EXPECT_TRUE(logged(text, mountPoint)) << mountPoint;
  EXPECT_TRUE(agent.IsRunning());
}

}  // namespace
