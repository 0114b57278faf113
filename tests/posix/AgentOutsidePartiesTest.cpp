// What parties outside the agent fill is bounded per party and in total, and
// a full table still lets a real peer in. Each test floods a built agent in
// the group's network namespace as a hostile host of the LAN or the internet
// would, and checks the harm is gone: the agent's memory, its log, what it
// started on the flood's behalf, and a real peer that comes meanwhile or
// afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "support/AgentGroup.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kOutsideSecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
constexpr int kOutsidePingPort = 3838;

std::string OutsideHex(const ByteVector& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// The peak of a process's resident memory while body runs.
template <typename Body>
int64_t OutsidePeakKiB(const std::string& pid, Body body) {
  std::atomic<bool> sampling{true};
  std::atomic<int64_t> peak{ResidentMemoryKiB(pid)};
  std::thread sampler([&] {
    while (sampling.load()) {
      peak.store(std::max(peak.load(), ResidentMemoryKiB(pid)));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  body();
  sampling.store(false);
  sampler.join();
  return peak.load();
}

// 100,000 LAN pings in 10 s, all of one peer id (share ids travel in clear
// in every agent's own pings), each naming a new port: the agent keeps a
// bounded number of that host's addresses, starts a bounded number of
// tunnel checks for them, writes a line a second about them, and its memory
// grows by a few tens of MB at most. A real peer that pings afterwards
// connects.
TEST(AgentOutsidePartiesTest, LanPingsNamingANewPortEachCostLittleAndARealPeerStillConnects) {
  const std::string asan = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  AgentGroup::FolderConfig config;
  config.secret = kOutsideSecret;
  config.searchLan = true;
  group.WriteConfig(a, config);
  group.WriteConfig(b, config);
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kOutsideSecret, 2);
  ASSERT_NE(key, nullptr);
  const std::string attackerHex = PeerID::NewRandom().ToHex();

  const std::string pid = std::to_string(a.program->GetPid());
  const int64_t idle = ResidentMemoryKiB(pid);
  ASSERT_GT(idle, 0);
  const size_t logBefore = a.Log().size();
  const std::string output = group.Work().Path() + "/pings.output";
  const int64_t peak = OutsidePeakKiB(pid, [&] {
    RunningProgram flood({"python3", SourceDir() + "/tests/support/lan-pings.py", "127.0.0.9",
                          std::to_string(kOutsidePingPort), "127.0.0.2",
                          OutsideHex(key->GetShareId()), attackerHex, "100000", "10"},
                         group.Work().Path(), output);
    EXPECT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(60)));
    // What the agent still had queued.
    std::this_thread::sleep_for(std::chrono::seconds(2));
  });
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  const std::string log = a.Log();
  const std::string flooded = log.substr(std::min(logBefore, log.size()));
  const size_t pings = CountOf(flooded, "Got ping from peer 127.0.0.2:");
  const size_t checks = CountOf(flooded, " connection to 127.0.0.2:");
  std::printf(
      "resident memory: idle %lld KiB, peak +%lld KiB; log +%zu bytes, %zu ping lines, "
      "%zu tunnel checks; %s",
      static_cast<long long>(idle), static_cast<long long>(peak - idle), flooded.size(), pings,
      checks, ReadFileText(output).c_str());
  EXPECT_EQ(ReadFileText(output), "sent 100000\n");
  EXPECT_GE(pings, 1u) << "the pings never reached the agent\n" << flooded;
  EXPECT_LE(pings, 30u) << LinesWith(flooded, "Got ping from peer");
  EXPECT_LE(checks, 100u) << LinesWith(flooded, " connection to 127.0.0.2:");
  EXPECT_LT(flooded.size(), 1024u * 1024u) << "bytes of log for the flood";
  EXPECT_LT(peak - idle, 48 * 1024) << "KiB above the idle agent";

  // A real peer pings afterwards and is taken.
  ASSERT_TRUE(WriteFileText(b.folder + "/from-b.txt", "b\n"));
  ASSERT_TRUE(group.Start(b)) << b.Log();
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(a.folder + "/from-b.txt") == "b\n"; },
                      std::chrono::seconds(60)))
      << a.Log() << "\n--- b ---\n"
      << b.Log();
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

}  // namespace
