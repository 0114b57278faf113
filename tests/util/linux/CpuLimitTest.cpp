#include "util/linux/CpuLimit.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "support/OnOneCpu.h"
#include "support/TempFolder.h"

namespace {

// A control group file system of the test's own: each file under root with
// its text.
void MakeTree(const TempFolder& root,
              const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) {
    const std::filesystem::path file = root / path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
  }
}

// The limits the kernel's files can state, v2 and v1, the tightest of a group
// and its ancestors, and a group whose folder is not below the mount (a
// container, where the mount's root is the group itself).
TEST(CpuLimit, TheTightestLimitOfTheGroupAndItsAncestorsInWholeCpus) {
  struct Case {
    const char* name;
    const char* procCgroup;
    std::vector<std::pair<std::string, std::string>> files;
    unsigned expected;
  };
  const std::vector<Case> cases = {
      {"v2 limit rounded up", "0::/app\n", {{"app/cpu.max", "150000 100000\n"}}, 2},
      {"v2 no limit",
       "0::/app\n",
       {{"app/cpu.max", "max 100000\n"}, {"cpu.max", "max 100000\n"}},
       0},
      {"v2 parent tighter",
       "0::/a/b\n",
       {{"a/b/cpu.max", "400000 100000\n"}, {"a/cpu.max", "200000 100000\n"}},
       2},
      {"v2 group not below the mount", "0::/docker/abc\n", {{"cpu.max", "300000 100000\n"}}, 3},
      {"v2 beside v1 hierarchies", "0::/g\n", {{"unified/g/cpu.max", "100000 100000\n"}}, 1},
      {"v1 cpu,cpuacct, less than a CPU",
       "4:memory:/g\n3:cpu,cpuacct:/g\n0::/g\n",
       {{"cpu,cpuacct/g/cpu.cfs_quota_us", "50000\n"},
        {"cpu,cpuacct/g/cpu.cfs_period_us", "100000\n"}},
       1},
      {"v1 no limit",
       "1:cpu:/g\n",
       {{"cpu/g/cpu.cfs_quota_us", "-1\n"}, {"cpu/g/cpu.cfs_period_us", "100000\n"}},
       0},
      {"v1 limit of another controller ignored",
       "2:cpuacct:/g\n",
       {{"cpuacct/g/cpu.cfs_quota_us", "100000\n"}, {"cpuacct/g/cpu.cfs_period_us", "100000\n"}},
       0},
      {"malformed lines and no files", "garbage\n0:/x\n::\n0::relative\n", {}, 0},
      {"empty text", "", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder root;
    MakeTree(root, c.files);
    EXPECT_EQ(CgroupCpuLimit(c.procCgroup, root.Path()), c.expected);
  }
}

// The live count never exceeds the calling thread's affinity, which a new
// mask narrows at once.
TEST(CpuLimit, UsableCountFollowsTheAffinityMask) {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  ASSERT_EQ(sched_getaffinity(0, sizeof(mask), &mask), 0);
  const unsigned usable = UsableCpuCount();
  EXPECT_GE(usable, 1u);
  EXPECT_LE(usable, static_cast<unsigned>(CPU_COUNT(&mask)));
  const OnOneCpu confined;
  ASSERT_TRUE(confined.Confined());
  EXPECT_EQ(UsableCpuCount(), 1u);
}

}  // namespace
