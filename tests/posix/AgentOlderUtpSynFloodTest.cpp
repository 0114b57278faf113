// 10,000 connect requests with distinct connection ids from one address,
// sent by python3 to the built agent's peer port for each older uTP
// generation: the agent lives on, acknowledges at most 32 of them at a time
// (the address's share of half-open connections; the agent exposes no
// count, so its acknowledgements are the count), the requests past the share
// take no memory, and its resident memory grows by at most 128 MiB per
// generation (without the address sanitizer).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "util/Sanitizers.h"

namespace {

// Starts member on both older uTP generations and TCP, listening.
void StartOnOlderUtp(AgentGroup& group, AgentGroup::Member& member) {
  AgentGroup::FolderConfig config;
  config.secret = kTestFolderSecret;
  config.tunnelProtocols = "utp;utp2;tcp";
  group.WriteConfig(member, config);
  ASSERT_TRUE(group.Start(member)) << member.Log();
  ASSERT_TRUE(group.WaitForLog(member, "UDP: UDP: bound listening socket")) << member.Log();
}

TEST(AgentOlderUtpSynFloodTest, TenThousandConnectRequestsPerGenerationCostAtMost128MiB) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("a");
  StartOnOlderUtp(group, agent);
  if (::testing::Test::HasFatalFailure()) return;
  const pid_t pid = agent.program->GetPid();
  const int64_t before = ResidentMemoryKiB(std::to_string(pid));
  ASSERT_GT(before, 0);
  for (const char* version : {"2", "3"}) {
    SCOPED_TRACE(std::string("version ") + version);
    // Each generation's own cost: the sockets the one before took may
    // still be held.
    const int64_t generationStart = ResidentMemoryKiB(std::to_string(pid));
    // The first 3,001 requests fill the address's share; the other 6,999
    // find it full, but for the places its half-open connections that time
    // out meanwhile leave.
    struct Batch {
      int first;
      int count;
      bool someAccepted;
    };
    int64_t full = -1;
    int acknowledged = 0;
    for (const Batch& batch : {Batch{0, 3001, true}, Batch{3001, 6999, false}}) {
      const ToolResult flood = RunTool({"python3", SourceDir() + "/tests/support/utp-datagrams.py",
                                        "syns", "127.0.0.1", std::to_string(agent.port), version,
                                        std::to_string(batch.count), std::to_string(batch.first)});
      int sent = -1, accepted = -1, reset = -1, other = -1;
      ASSERT_EQ(sscanf(flood.output.c_str(), "sent %d accepted %d reset %d other %d", &sent,
                       &accepted, &reset, &other),
                4)
          << flood.output;
      EXPECT_EQ(sent, batch.count);
      // An acknowledged request holds a socket in the table: never more
      // acknowledged than the share holds. A loaded machine may lose
      // acknowledgements on their way back (never add one), so only the bound
      // is exact.
      acknowledged += accepted;
      EXPECT_LE(accepted, 32) << flood.output;
      EXPECT_LE(acknowledged, 2 * 32) << flood.output;
      if (batch.someAccepted) {
        EXPECT_GT(accepted, 0) << flood.output;
      }
      EXPECT_EQ(other, 0) << flood.output;
      ASSERT_TRUE(agent.program->IsRunning()) << agent.Log();
      const int64_t now = ResidentMemoryKiB(std::to_string(pid));
      std::printf(
          "version %s, requests %d to %d: %s agent VmRSS %+lld KiB since its start, %+lld KiB "
          "since this generation's first request\n",
          version, batch.first, batch.first + batch.count - 1,
          flood.output.substr(0, flood.output.find('\n')).c_str(),
          static_cast<long long>(now - before), static_cast<long long>(now - generationStart));
      if (full < 0) {
        full = now;
      } else {
        // 3 MiB for either generation here (under the address sanitizer);
        // 6,999 sockets kept would take over 400 MiB for either.
        EXPECT_LE(now - full, 128 * 1024) << "requests past the address's share took memory";
      }
    }
#if !defined(QM_ADDRESS_SANITIZER)
    // The address sanitizer's redzones and quarantine double what the
    // sockets take (about 200 MiB per 3,001 here under it).
    EXPECT_LE(ResidentMemoryKiB(std::to_string(pid)) - generationStart, 128 * 1024);
#endif
  }
  EXPECT_EQ(group.Stop(agent), 0) << agent.Log();
}

}  // namespace

namespace {

// The bytes a second the agent's log grew by while SYNs of the UTP2
// generation came from each of sources (a fresh connection id each, 64
// every 500 ms a source, for seconds).
double UtpSynLogBytesPerSecond(AgentGroup::Member& agent, const std::vector<std::string>& sources,
                               int seconds) {
  std::vector<std::string> command = {"python3",
                                      SourceDir() + "/tests/support/utp-datagrams.py",
                                      "syn-hold",
                                      "127.0.0.1",
                                      std::to_string(agent.port),
                                      "3",
                                      std::to_string(seconds)};
  command.insert(command.end(), sources.begin(), sources.end());
  const size_t before = agent.Log().size();
  const auto started = std::chrono::steady_clock::now();
  const ToolResult flood = RunTool(command);
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const size_t after = agent.Log().size();
  std::printf("%zu sources: %s", sources.size(), flood.output.c_str());
  if (flood.exitCode != 0 || elapsed <= 0 || after < before) return -1;
  return static_cast<double>(after - before) / elapsed;
}

}  // namespace

// Connect requests of the UTP2 generation from 2,000 addresses: each
// accepted one made a socket that wrote its own lines (the handshake, the
// path size, its statistics, its closing), 2 MB in 20 s. Each kind of line
// is written once a second with the count of those left out, so the log
// grows by a few KB a second, about as much as for one address's requests.
TEST(AgentOlderUtpSynFloodTest, SynsOfTwoThousandAddressesGrowTheLogByAFewKBASecond) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("a");
  StartOnOlderUtp(group, agent);
  if (::testing::Test::HasFatalFailure()) return;
  constexpr int kSeconds = 12;
  const double baseline = UtpSynLogBytesPerSecond(agent, {"127.0.0.2"}, kSeconds);
  ASSERT_GE(baseline, 0);
  std::vector<std::string> sources;
  for (int i = 0; i < 2000; ++i) {
    sources.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
  }
  const double flooded = UtpSynLogBytesPerSecond(agent, sources, kSeconds);
  ASSERT_GE(flooded, 0);
  std::printf("log growth: %.0f B/s from one address, %.0f B/s from 2,000\n", baseline, flooded);
  EXPECT_LT(flooded, 2 * baseline + 8192) << agent.Log().substr(agent.Log().size() - 8192);
  ASSERT_TRUE(agent.program->IsRunning()) << agent.Log();
  EXPECT_EQ(group.Stop(agent), 0) << agent.Log();
}
