// Silent TCP connects against a built agent's listeners: 5,000 from one
// loopback address and 5,000 more from four others, held (and opened again
// when the agent closes them) for 40 s. On the peer port, a second agent with
// the folder's secret connects meanwhile and files go both ways (the flooded
// agent's periodic rescan indexes one); on the relay port (--proxy), two
// relay clients register and are joined. The agent runs with a limit of
// 4,096 descriptors, under what the flood asks for: its descriptors stay far
// below the limit, no part of it runs out of them, and its refusals are
// counted, a line a second. Its resident memory grows by less than 64 MiB
// (freed memory goes back at once in the sanitizer build too).
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "net/RelayPacketHeader.h"
#include "support/AgentGroup.h"
#include "support/RelayRawClient.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kFloodSecret = kTestFolderSecret;
constexpr int kFloodFileLimit = 4096;
constexpr int kFloodSeconds = 40;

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

std::vector<std::string> FloodLimit() {
  const std::string limit = std::to_string(kFloodFileLimit);
  return {"prlimit", "--nofile=" + limit + ":" + limit, "--"};
}

// A loopback TCP port the kernel handed out and nobody holds now.
uint16_t FloodFreePort() {
  const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(descriptor);
  return port;
}

// The flood against one port of the member, and the peak of the member's
// descriptors while it lasts.
class SilentFlood {
 public:
  SilentFlood(const AgentGroup& group, const AgentGroup::Member& member, int port)
      : pid_(std::to_string(member.program->GetPid())),
        output_(group.Work().Path() + "/flood.output"),
        idle_(DescriptorCount(pid_)),
        peak_(idle_),
        idleKiB_(ResidentMemoryKiB(pid_)),
        peakKiB_(idleKiB_),
        flood_({"python3", SourceDir() + "/tests/support/silent-connects.py", "127.0.0.1",
                std::to_string(port), std::to_string(kFloodSeconds), "127.0.0.2:5000",
                "127.0.0.3:1250", "127.0.0.4:1250", "127.0.0.5:1250", "127.0.0.6:1250"},
               group.Work().Path(), output_),
        sampler_([this] {
          while (sampling_.load()) {
            peak_.store(std::max(peak_.load(), DescriptorCount(pid_)));
            peakKiB_.store(std::max(peakKiB_.load(), ResidentMemoryKiB(pid_)));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~SilentFlood() { Finish(); }

  // The flood holds what the agent lets it hold.
  bool Holding() const {
    return WaitFor([&] { return peak_.load() >= idle_ + 100; }, std::chrono::seconds(30));
  }
  bool Running() { return flood_.IsRunning(); }
  // Waits for the flood's end; what it printed.
  std::string Finish() {
    if (sampling_.exchange(false)) {
      EXPECT_TRUE(WaitFor([&] { return !flood_.IsRunning(); }, std::chrono::seconds(90)));
      sampler_.join();
      std::printf(
          "descriptors: idle %d, peak %d (limit %d); resident memory: idle %lld KiB, "
          "peak +%lld KiB; flood: %s",
          idle_, peak_.load(), kFloodFileLimit, static_cast<long long>(idleKiB_),
          static_cast<long long>(peakKiB_.load() - idleKiB_), ReadFileText(output_).c_str());
    }
    return ReadFileText(output_);
  }
  // What the flood cost the member in descriptors at most: the connections
  // awaiting their handshake are capped far below the limit, a few hundred
  // beside what it holds idle.
  void ExpectBounded() const {
    EXPECT_GT(idle_, 0);
    EXPECT_LT(peak_.load(), idle_ + 512) << ReadFileText(output_);
    EXPECT_GT(idleKiB_, 0);
    EXPECT_LT(peakKiB_.load() - idleKiB_, 64 * 1024) << "KiB above the idle agent";
  }

 private:
  const std::string pid_;
  const std::string output_;
  const int idle_;
  std::atomic<int> peak_;
  const int64_t idleKiB_;
  std::atomic<int64_t> peakKiB_;
  std::atomic<bool> sampling_{true};
  RunningProgram flood_;
  std::thread sampler_;
};

// What the flooded member's log must show: nothing ran out of descriptors,
// and the refusals came a line a second at most for each reason.
void ExpectFloodLog(const AgentGroup::Member& member) {
  const std::string log = member.Log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << log;
  EXPECT_GE(CountOf(log, "Refused "), 1u);
  EXPECT_LE(CountOf(log, "Refused "), 2u * (kFloodSeconds + 20)) << LinesWith(log, "Refused ");
}

TEST(AgentPeerPortFloodTest, SilentConnectsFromFiveAddressesLeaveAPeerAndTheDiskTheirDescriptors) {
  const std::string options = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  a.launcher = FloodLimit();
  AgentGroup::FolderConfig config;
  config.secret = kFloodSecret;
  group.WriteConfig(a, config);
  config.knownHosts = {"127.0.0.1:" + std::to_string(a.port)};
  group.WriteConfig(b, config);
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();

  SilentFlood flood(group, a, a.port);
  ASSERT_TRUE(flood.Holding()) << flood.Finish();
  WriteText(b.folder + "/from-b.txt", "b wrote this while a was flooded\n");
  ASSERT_TRUE(group.Start(b)) << b.Log();
  const bool reachedA = WaitFor([&] { return std::filesystem::exists(a.folder + "/from-b.txt"); },
                                std::chrono::seconds(45), std::chrono::milliseconds(200));
  WriteText(a.folder + "/from-a.txt", "a's rescan found this\n");
  const bool reachedB = WaitFor([&] { return std::filesystem::exists(b.folder + "/from-a.txt"); },
                                std::chrono::seconds(45), std::chrono::milliseconds(200));
  const bool floodStillOn = flood.Running();
  flood.Finish();
  EXPECT_TRUE(floodStillOn) << "the files went after the flood: it proves nothing";
  EXPECT_TRUE(reachedA) << "b's file never reached a\n" << a.Log() << "\n--- b ---\n" << b.Log();
  EXPECT_TRUE(reachedB) << "a's file never reached b\n" << a.Log() << "\n--- b ---\n" << b.Log();
  flood.ExpectBounded();
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  ExpectFloodLog(a);
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

TEST(AgentPeerPortFloodTest, SilentConnectsFromFiveAddressesLeaveTheRelayItsJoins) {
  const std::string options = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& relay = group.Add("relay");
  const uint16_t relayPort = FloodFreePort();
  relay.launcher = FloodLimit();
  relay.extraArguments = {"--proxy", "--proxyport", std::to_string(relayPort)};
  AgentGroup::FolderConfig config;
  config.extraTop = ", \"proxy_server_allow_wan_tunnels\": true";
  group.WriteConfig(relay, config);
  ASSERT_TRUE(group.Start(relay)) << relay.Log();
  const SockAddr relayAddress(0x7F000001u, relayPort);
  ASSERT_TRUE(WaitFor([&] { return RelayRawClient(relayAddress).Connected(); })) << relay.Log();

  SilentFlood flood(group, relay, relayPort);
  ASSERT_TRUE(flood.Holding()) << flood.Finish();
  const PeerID peerA = TunnelTestPeer(0x2A);
  const PeerID peerB = TunnelTestPeer(0x2B);
  RelayRawClient a(relayAddress);
  RelayRawClient b(relayAddress);
  ASSERT_TRUE(a.Connected() && b.Connected());
  a.Register(peerA);
  b.Register(peerB);
  // A's CONNECT may come before B's REGISTER: it waits for B.
  a.Send(Relay::kConnect, 7, peerB);
  RelayRawPacket packet;
  ASSERT_TRUE(b.Read(&packet, std::chrono::seconds(30))) << relay.Log();
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.peer, peerA);
  b.Send(Relay::kAccept, 7, peerA);
  ASSERT_TRUE(a.Read(&packet, std::chrono::seconds(30))) << relay.Log();
  EXPECT_EQ(packet.type, Relay::kAccept);
  EXPECT_EQ(packet.peer, peerB);
  EXPECT_TRUE(flood.Running()) << "the join came after the flood: it proves nothing";
  flood.Finish();
  flood.ExpectBounded();
  ASSERT_TRUE(relay.program->IsRunning()) << relay.Log();
  ExpectFloodLog(relay);
  EXPECT_EQ(group.Stop(relay), 0) << relay.Log();
}

}  // namespace
