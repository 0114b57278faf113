// One built agent holds a folder; new agents with empty folders start at
// once and ask it for every file, so that two of them log in for the same
// file within milliseconds. The second login meets the file's direct torrent
// while it still reads the file: it is served by that read, and no new agent
// takes the file as missing there until its availability expires (30 s).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kOneToManySecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
constexpr int kOneToManyFiles = 120;
constexpr int kOneToManyReceivers = 3;
constexpr int kOneToManyTries = 3;
// A try that waits for nothing takes a few seconds, and several times that on
// two loaded cores under the sanitizers, so the deadline only ends a hang:
// whether a receiver waited for an expiry is read from its own log (a reset
// availability or a blocked download is what starts that wait).
constexpr auto kOneToManyTryDeadline = std::chrono::seconds(180);

std::string OneToManyHost(const AgentGroup::Member& member) {
  return "127.0.0.1:" + std::to_string(member.port);
}

// 120 files of 256 KiB to 1 MiB, of bytes that repeat nowhere.
void FillOneToManyFolder(const std::string& folder) {
  std::mt19937 random(153);
  std::uniform_int_distribution<size_t> size(256 * 1024, 1024 * 1024);
  for (int i = 0; i < kOneToManyFiles; ++i) {
    std::string bytes(size(random), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    ASSERT_TRUE(WriteFileText(folder + "/f" + std::to_string(i) + ".bin", bytes));
  }
}

TEST(AgentOneToManySyncTest, NewAgentsStartedAtOnceGetEveryFileWithoutWaitingForAnExpiry) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& holder = group.Add("holder");
  FillOneToManyFolder(holder.folder);
  std::vector<std::vector<AgentGroup::Member*>> tries;
  std::vector<std::string> hosts;
  for (int attempt = 0; attempt < kOneToManyTries; ++attempt) {
    std::vector<AgentGroup::Member*> receivers;
    for (int i = 0; i < kOneToManyReceivers; ++i) {
      AgentGroup::Member& member =
          group.Add("r" + std::to_string(attempt) + "-" + std::to_string(i));
      AgentGroup::FolderConfig config;
      config.secret = kOneToManySecret;
      config.knownHosts = {OneToManyHost(holder)};
      group.WriteConfig(member, config);
      hosts.push_back(OneToManyHost(member));
      receivers.push_back(&member);
    }
    tries.push_back(receivers);
  }
  AgentGroup::FolderConfig config;
  config.secret = kOneToManySecret;
  config.knownHosts = hosts;
  group.WriteConfig(holder, config);
  ASSERT_TRUE(group.Start(holder)) << holder.Log();
  // Indexed: every file is hashed before the first try.
  ASSERT_TRUE(WaitFor([&] { return CountOf(holder.Log(), "indexing complete") >= kOneToManyFiles; },
                      std::chrono::seconds(120), std::chrono::milliseconds(200)))
      << holder.Log();
  for (int attempt = 0; attempt < kOneToManyTries; ++attempt) {
    SCOPED_TRACE("try " + std::to_string(attempt));
    const std::vector<AgentGroup::Member*>& receivers = tries[attempt];
    for (AgentGroup::Member* member : receivers) ASSERT_TRUE(group.Start(*member)) << member->Log();
    const auto start = std::chrono::steady_clock::now();
    const bool equal = WaitFor(
        [&] {
          for (const AgentGroup::Member* member : receivers) {
            if (!AgentGroup::FolderDifference(holder.folder, member->folder).empty()) return false;
          }
          return true;
        },
        kOneToManyTryDeadline, std::chrono::milliseconds(100));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("try %d: %.2f s\n", attempt, seconds);
    std::string logs;
    for (const AgentGroup::Member* member : receivers) {
      logs += "--- " + member->name + " ---\n" + member->Log() + "\n";
      // A refusal the receiver counted as the holder's answer, or one that
      // blocked the file until its failure expires.
      EXPECT_EQ(CountOf(member->Log(), "reset availability for file"), 0u) << member->name;
      EXPECT_EQ(CountOf(member->Log(), "Blocked downloading file"), 0u) << member->name;
    }
    EXPECT_TRUE(equal) << AgentGroup::FolderDifference(holder.folder, receivers[0]->folder)
                       << "\n--- holder ---\n"
                       << holder.Log() << "\n"
                       << logs;
    for (AgentGroup::Member* member : receivers) EXPECT_EQ(group.Stop(*member), 0) << member->Log();
  }
  // The holder turned no login away for its torrent's read.
  EXPECT_EQ(CountOf(holder.Log(), "won't connect peer to non-seeding direct torrent"), 0u);
  EXPECT_EQ(group.Stop(holder), 0) << holder.Log();
}

}  // namespace
