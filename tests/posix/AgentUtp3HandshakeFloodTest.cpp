// One python3 socket completes uTP3 handshakes with the built agent's peer
// port for 10,000 connection ids, at most 30 outstanding, and sends nothing
// more on them: each finished connection waits for a tunnel that never
// comes. The agent lives on, its resident memory rises by at most 64 MiB
// (without the address sanitizer), and a handshake from another address
// completes meanwhile. The cost is bounded by the count of connections the
// agent keeps for one address, so the bound holds in the sanitizer build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/AgentGroup.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

struct HandshakeCounts {
  int sent = -1, completed = -1, givenUp = -1, reset = -1, other = -1;
};

HandshakeCounts AgentUtp3Counts(const std::string& output) {
  HandshakeCounts counts;
  sscanf(output.c_str(), "sent %d completed %d given-up %d reset %d other %d", &counts.sent,
         &counts.completed, &counts.givenUp, &counts.reset, &counts.other);
  return counts;
}

TEST(AgentUtp3HandshakeFloodTest, TenThousandFinishedHandshakesFromOneAddressCostAtMost64MiB) {
  // Freed memory goes back at once in a sanitizer build too, so that the
  // resident figure follows what the agent holds.
  const std::string asan = FreedMemoryReturnedAsanOptions();
  ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("a");
  AgentGroup::FolderConfig config;
  config.secret = kTestFolderSecret;
  config.tunnelProtocols = "utp3;tcp";
  group.WriteConfig(agent, config);
  ASSERT_TRUE(group.Start(agent)) << agent.Log();
  ASSERT_TRUE(group.WaitForLog(agent, "UDP: UDP: bound listening socket")) << agent.Log();
  // The first ping of the folder comes once the start-up has settled.
  ASSERT_TRUE(group.WaitForLog(agent, "Sending ping for 1 shares")) << agent.Log();
  const std::string pid = std::to_string(agent.program->GetPid());
  const int64_t before = ResidentMemoryKiB(pid);
  ASSERT_GT(before, 0);
  const std::string script = SourceDir() + "/tests/support/utp-datagrams.py";
  const std::string floodOutput = group.Work().Path() + "/flood.output";
  RunningProgram flood({"python3", script, "handshakes", "127.0.0.1", std::to_string(agent.port),
                        "10000", "50", "0", "127.0.0.1"},
                       group.Work().Path(), floodOutput);
  // Another address of loopback, once the flood has filled what one address
  // may hold; it retries its SYN for up to 5 s as a peer would.
  int64_t peak = before;
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    peak = std::max(peak, ResidentMemoryKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string otherOutput = group.Work().Path() + "/other.output";
  RunningProgram other({"python3", script, "handshakes", "127.0.0.2", std::to_string(agent.port),
                        "1", "5000", "12000", "127.0.0.2"},
                       group.Work().Path(), otherOutput);
  while (flood.IsRunning() &&
         std::chrono::steady_clock::now() - start < std::chrono::seconds(150)) {
    peak = std::max(peak, ResidentMemoryKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(flood.IsRunning()) << "the flood did not end";
  const auto floodSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  ASSERT_TRUE(WaitFor([&] { return !other.IsRunning(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(agent.program->IsRunning()) << agent.Log();
  const HandshakeCounts counts = AgentUtp3Counts(ReadFileText(floodOutput));
  const HandshakeCounts otherCounts = AgentUtp3Counts(ReadFileText(otherOutput));
  std::printf("agent VmRSS %lld KiB, peak +%lld KiB; flood: %s; other address: %s",
              static_cast<long long>(before), static_cast<long long>(peak - before),
              ReadFileText(floodOutput).c_str(), ReadFileText(otherOutput).c_str());
  EXPECT_EQ(counts.sent, 10000) << ReadFileText(floodOutput);
  // The agent took some handshakes, but no more than one address may hold
  // (half-open and finished ones awaiting a tunnel: 32 each) for each round
  // of the upper layer's time-out (over 10 s); as many as it could answer
  // when nothing held them.
  EXPECT_GT(counts.completed, 0) << ReadFileText(floodOutput);
  EXPECT_LE(counts.completed, 64 * (1 + floodSeconds / 10)) << ReadFileText(floodOutput);
  EXPECT_EQ(otherCounts.completed, 1) << ReadFileText(otherOutput) << agent.Log();
  // In the sanitizer build too: what is bounded is the count of connections.
  EXPECT_LE(peak - before, 64 * 1024) << ReadFileText(floodOutput);
  EXPECT_EQ(group.Stop(agent), 0) << agent.Log();
}

}  // namespace
