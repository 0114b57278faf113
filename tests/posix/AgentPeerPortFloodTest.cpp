// Silent TCP connects against a built agent's peer port: 5,000 from one
// loopback address and 5,000 more from four others, held (and opened again
// when the agent closes them) while a second agent with the folder's secret
// connects, and files go both ways (the flooded agent's periodic rescan
// indexes one). The agent runs with a limit of 4,096 descriptors, under what
// the flood asks for: its descriptors stay far below the limit, and no part
// of it runs out of them.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/AgentGroup.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kFloodSecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
constexpr int kFloodFileLimit = 4096;

// Open descriptors of a process; -1 once it is gone.
int DescriptorCount(const std::string& pid) {
  DIR* folder = opendir(("/proc/" + pid + "/fd").c_str());
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(AgentPeerPortFloodTest, SilentConnectsFromFiveAddressesLeaveAPeerAndTheDiskTheirDescriptors) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  a.launcher = {"prlimit", "--nofile=" + std::to_string(kFloodFileLimit) + ":" +
                               std::to_string(kFloodFileLimit),
                "--"};
  AgentGroup::FolderConfig config;
  config.secret = kFloodSecret;
  group.WriteConfig(a, config);
  config.knownHosts = {"127.0.0.1:" + std::to_string(a.port)};
  group.WriteConfig(b, config);
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();
  const std::string pid = std::to_string(a.program->GetPid());
  const int idle = DescriptorCount(pid);
  ASSERT_GT(idle, 0);

  const std::string floodOutput = group.Work().Path() + "/flood.output";
  RunningProgram flood({"python3", SourceDir() + "/tests/support/silent-connects.py", "127.0.0.1",
                        std::to_string(a.port), "40", "127.0.0.2:5000", "127.0.0.3:1250",
                        "127.0.0.4:1250", "127.0.0.5:1250", "127.0.0.6:1250"},
                       group.Work().Path(), floodOutput);
  std::atomic<int> peak{idle};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), DescriptorCount(pid)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // The flood holds what the agent lets it hold before the peer comes.
  ASSERT_TRUE(WaitFor([&] { return peak.load() >= idle + 100; }, std::chrono::seconds(30)))
      << ReadFileText(floodOutput);
  WriteText(b.folder + "/from-b.txt", "b wrote this while a was flooded\n");
  ASSERT_TRUE(group.Start(b)) << b.Log();
  const bool reachedA = WaitFor([&] { return std::filesystem::exists(a.folder + "/from-b.txt"); },
                                std::chrono::seconds(45), std::chrono::milliseconds(200));
  WriteText(a.folder + "/from-a.txt", "a's rescan found this\n");
  const bool reachedB = WaitFor([&] { return std::filesystem::exists(b.folder + "/from-a.txt"); },
                                std::chrono::seconds(45), std::chrono::milliseconds(200));
  const bool floodStillOn = flood.IsRunning();
  EXPECT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(90)));
  sampling.store(false);
  sampler.join();
  std::printf("descriptors: idle %d, peak %d (limit %d); flood: %s", idle, peak.load(),
              kFloodFileLimit, ReadFileText(floodOutput).c_str());
  EXPECT_TRUE(floodStillOn) << "the files went after the flood: it proves nothing";
  EXPECT_TRUE(reachedA) << "b's file never reached a\n" << a.Log() << "\n--- b ---\n" << b.Log();
  EXPECT_TRUE(reachedB) << "a's file never reached b\n" << a.Log() << "\n--- b ---\n" << b.Log();
  // The connections awaiting their handshake are capped far below the
  // limit: a few hundred beside what the agent holds idle.
  EXPECT_LT(peak.load(), idle + 512) << ReadFileText(floodOutput);
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  EXPECT_EQ(a.Log().find("Too many open files"), std::string::npos) << a.Log();
  // The refusals are counted: a line a second at most for each reason.
  EXPECT_LE(CountOf(a.Log(), "Refused "), 2 * 60) << LinesWith(a.Log(), "Refused ");
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

}  // namespace
