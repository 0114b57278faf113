// What parties outside the agent fill is bounded per party and in total, and
// a full table still lets a real peer in. Each test floods a built agent in
// the group's network namespace as a hostile host of the LAN or the internet
// would, and checks the harm is gone: the agent's memory, its log, what it
// started on the flood's behalf, and a real peer that comes meanwhile or
// afterwards.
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
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "net/IncomingAdmission.h"
#include "net/RelayPacketHeader.h"
#include "support/AgentGroup.h"
#include "support/ClusterLeads.h"
#include "support/ProcessCpuSeconds.h"
#include "support/RelayRawClient.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"
#include "transfer/BaseTransfer.h"
#include "util/string/HexText.h"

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

// LAN pings, each in the name of a new peer id and naming a new port
// (20,000 in 20 s), from one host, from sixteen and from 300 taking turns, fill the
// folder's table of peers as far as those hosts may: a second agent of the
// folder that starts meanwhile still finds a place, connects and syncs a
// file, and the peers that come and go leave the agent's memory and log as
// they were.
TEST(AgentOutsidePartiesTest, LanPingsOfNewIdsEachLeaveARealPeerItsPlace) {
  const std::string asan = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  std::string sixteen;
  for (int i = 2; i < 18; ++i)
    sixteen += (sixteen.empty() ? "127.0.0." : ",127.0.0.") + std::to_string(i);
  // More hosts than the table has places, each holding one, all above the
  // real peers' address.
  std::string many;
  for (int i = 0; i < 300; ++i) {
    many += (many.empty() ? "127.0." : ",127.0.") + std::to_string(1 + i / 200) + "." +
            std::to_string(1 + i % 200);
  }
  const std::pair<const char*, std::string> floods[] = {
      {"one host", "127.0.0.2"}, {"sixteen hosts", sixteen}, {"300 hosts", many}};
  for (const auto& flood : floods) {
    const char* name = flood.first;
    const std::string& sources = flood.second;
    SCOPED_TRACE(name);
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

    const std::string pid = std::to_string(a.program->GetPid());
    const int64_t idle = ResidentMemoryKiB(pid);
    ASSERT_GT(idle, 0);
    const size_t logBefore = a.Log().size();
    const std::string output = group.Work().Path() + "/pings.output";
    bool synced = false;
    bool floodStillOn = false;
    const int64_t peak = OutsidePeakKiB(pid, [&] {
      RunningProgram flood({"python3", SourceDir() + "/tests/support/lan-pings.py", "127.0.0.9",
                            std::to_string(kOutsidePingPort), sources,
                            OutsideHex(key->GetShareId()), "new", "20000", "20"},
                           group.Work().Path(), output);
      // The table is full.
      EXPECT_TRUE(WaitFor(
          [&] {
            const std::string log = a.Log();
            return log.find("Max peers reached") != std::string::npos ||
                   log.find("gave way") != std::string::npos;
          },
          std::chrono::seconds(20)))
          << a.Log();
      ASSERT_TRUE(WriteFileText(b.folder + "/from-b.txt", "b\n"));
      ASSERT_TRUE(group.Start(b)) << b.Log();
      synced = WaitFor([&] { return ReadFileText(a.folder + "/from-b.txt") == "b\n"; },
                       std::chrono::seconds(20), std::chrono::milliseconds(100));
      floodStillOn = flood.IsRunning();
      EXPECT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(60)));
    });
    ASSERT_TRUE(a.program->IsRunning()) << a.Log();
    const std::string log = a.Log();
    const std::string flooded = log.substr(std::min(logBefore, log.size()));
    std::printf("%s: resident memory: idle %lld KiB, peak +%lld KiB; log +%zu bytes; %s", name,
                static_cast<long long>(idle), static_cast<long long>(peak - idle), flooded.size(),
                ReadFileText(output).c_str());
    EXPECT_TRUE(synced) << "b's file never reached a\n" << a.Log() << "\n--- b ---\n" << b.Log();
    EXPECT_TRUE(floodStillOn) << "the file went after the flood: it proves nothing";
    EXPECT_EQ(ReadFileText(output), "sent 20000\n");
    EXPECT_LT(flooded.size(), 1024u * 1024u) << "bytes of log for the flood";
    EXPECT_LT(peak - idle, 64 * 1024) << "KiB above the idle agent";
    EXPECT_EQ(group.Stop(b), 0) << b.Log();
    EXPECT_EQ(group.Stop(a), 0) << a.Log();
  }
}

// From started's start to reader holding writer's new file named name, or a
// negative time once bound passed.
double OutsideStartAndSync(AgentGroup& group, AgentGroup::Member& started,
                           const AgentGroup::Member& writer, const AgentGroup::Member& reader,
                           const std::string& name, std::chrono::seconds bound) {
  if (!WriteFileText(writer.folder + "/" + name, name + "\n") || !group.Start(started)) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!WaitFor([&] { return ReadFileText(reader.folder + "/" + name) == name + "\n"; }, bound,
               std::chrono::milliseconds(100))) {
    return -1;
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The places a member gave to peers of LAN pings a second, as its own lines
// tell them ("Got ping ... (N since the last such line)", one line a
// second), in its log from the offset on; 0 without two such lines.
double OutsidePingPlacesPerSecond(const std::string& log, size_t from) {
  const std::string lines =
      LinesWith(log.substr(std::min(from, log.size())), "]: Got ping from peer");
  double first = -1, last = -1;
  unsigned long long given = 0;
  size_t at = 0;
  for (size_t end = lines.find('\n'); end != std::string::npos;
       at = end + 1, end = lines.find('\n', at)) {
    const std::string line = lines.substr(at, end - at);
    const double time = ClusterLogLineTime(line);
    const size_t count = line.rfind(" (");
    if (time < 0 || count == std::string::npos) continue;
    // The first line's count is of what came before the span began.
    if (first >= 0) given += strtoull(line.c_str() + count + 2, nullptr, 10);
    if (first < 0) first = time;
    last = time;
  }
  return last > first ? static_cast<double>(given) / (last - first) : 0;
}

// LAN hosts each pinging in new ids' names, a thousand pings a second in
// all, hold every place of the table in turn and a long list of hosts
// waiting for one. A real peer's ping is kept while its host waits its turn
// behind them, and one passed over while more hosts wait than the list
// holds is followed by another some seconds later, so that the peer is met
// once the list has gone round as many times as rounds: within the hosts
// over the places the member gave out a second in the same run before the
// peer came, and three times what the pair takes alone.
void OutsideLanHostsLeaveARealPeerItsTurn(int count, double rounds) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  // The baseline's peer, so that b has never met a.
  AgentGroup::Member& c = group.Add("c");
  AgentGroup::FolderConfig config;
  config.secret = kOutsideSecret;
  config.searchLan = true;
  group.WriteConfig(a, config);
  group.WriteConfig(b, config);
  group.WriteConfig(c, config);
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kOutsideSecret, 2);
  ASSERT_NE(key, nullptr);
  const auto startAndSync = [&](AgentGroup::Member& peer, const std::string& name,
                                std::chrono::seconds bound) {
    return OutsideStartAndSync(group, peer, peer, a, name, bound);
  };
  const double baseline = startAndSync(c, "alone.txt", std::chrono::seconds(60));
  ASSERT_GE(baseline, 0) << a.Log() << "\n--- c ---\n" << c.Log();
  ASSERT_EQ(group.Stop(c), 0) << c.Log();

  std::string hosts;
  for (int i = 0; i < count; ++i) {
    hosts += (hosts.empty() ? "127.0." : ",127.0.") + std::to_string(1 + i / 200) + "." +
             std::to_string(1 + i % 200);
  }
  const std::string output = group.Work().Path() + "/pings.output";
  const size_t floodFrom = a.Log().size();
  // Longer than any bound the test comes to; stopped when the peer is met.
  constexpr int kFloodSeconds = 300;
  RunningProgram flood({"python3", SourceDir() + "/tests/support/lan-pings.py", "127.0.0.9",
                        std::to_string(kOutsidePingPort), hosts, OutsideHex(key->GetShareId()),
                        "new", std::to_string(1000 * kFloodSeconds), std::to_string(kFloodSeconds)},
                       group.Work().Path(), output);
  ASSERT_TRUE(WaitFor([&] { return a.Log().find("Max peers reached") != std::string::npos; },
                      std::chrono::seconds(30)))
      << a.Log();
  // The list of hosts waiting is long before b comes.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double perSecond = OutsidePingPlacesPerSecond(a.Log(), floodFrom);
  ASSERT_GT(perSecond, 0) << LinesWith(a.Log().substr(floodFrom), "Got ping");
  const std::chrono::seconds bound(static_cast<int>(rounds * count / perSecond + 3 * baseline) + 1);
  const double flooded = startAndSync(b, "flooded.txt", bound);
  const bool floodStillOn = flood.IsRunning();
  flood.Stop();
  std::printf(
      "a real peer's LAN ping met %.1f s after its start beside %d hosts pinging new ids, "
      "%.1f places given a second (alone: %.1f s; bound %lld s)\n",
      flooded, count, perSecond, baseline, static_cast<long long>(bound.count()));
  EXPECT_GE(flooded, 0) << "b's file never reached a\n" << a.Log() << "\n--- b ---\n" << b.Log();
  EXPECT_TRUE(floodStillOn) << "the file went after the flood: it proves nothing";
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

TEST(AgentOutsidePartiesTest, AThousandLanHostsPingingNewIdsLeaveARealPeerItsTurn) {
  OutsideLanHostsLeaveARealPeerItsTurn(1000, 1.5);
}

// More hosts than the list of those waiting holds (1,024): its newer half
// waits by turn round the hosts, so the bound, of every host and not of the
// list's, follows the places the agent gives a second.
TEST(AgentOutsidePartiesTest, TwoThousandLanHostsPingingNewIdsLeaveARealPeerItsTurn) {
  OutsideLanHostsLeaveARealPeerItsTurn(2000, 1.5);
}

// One host sends LAN pings from one address, each in the name of a new
// peer id (16,000 a second for 20 s): each new id takes the place of the
// one before at that address as it stands, so that the agent starts no
// tunnel checks of its own for it, writes a line a second about them and
// spends at most about twice what the same pings in the name of one id cost
// it, sent first in the same run (a loaded machine makes both dearer, the
// new ids more: 1.5 times alone, 1.75 times beside a clean clone's run).
TEST(AgentOutsidePartiesTest, LanPingsOfNewIdsFromOneAddressStartNothingAnew) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::FolderConfig config;
  config.secret = kOutsideSecret;
  config.searchLan = true;
  group.WriteConfig(a, config);
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kOutsideSecret, 2);
  ASSERT_NE(key, nullptr);
  const std::string pid = std::to_string(a.program->GetPid());
  const std::string output = group.Work().Path() + "/pings.output";
  // The agent's processor seconds and the wall seconds of one flood.
  const auto flood = [&](const std::string& peer) {
    const double cpuBefore = ProcessCpuSeconds(pid);
    const auto start = std::chrono::steady_clock::now();
    {
      RunningProgram pings({"python3", SourceDir() + "/tests/support/lan-pings.py", "127.0.0.9",
                            std::to_string(kOutsidePingPort), "127.0.0.2",
                            OutsideHex(key->GetShareId()), peer, "320000", "20", "same-port"},
                           group.Work().Path(), output);
      EXPECT_TRUE(WaitFor([&] { return !pings.IsRunning(); }, std::chrono::seconds(90)));
    }
    return std::make_pair(
        ProcessCpuSeconds(pid) - cpuBefore,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  };
  const auto [baseline, baselineWall] = flood(std::string(40, '7'));
  std::printf("one id: %.1f s of processor in %.1f s\n", baseline, baselineWall);
  const size_t logBefore = a.Log().size();
  const auto [cpu, wall] = flood("new");
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  const std::string log = a.Log();
  const std::string flooded = log.substr(std::min(logBefore, log.size()));
  const size_t checks = CountOf(flooded, " connection to 127.0.0.2:");
  std::printf("%s; %.1f s of processor in %.1f s; log +%zu bytes, %zu tunnel checks\n",
              ReadFileText(output).c_str(), cpu, wall, flooded.size(), checks);
  EXPECT_GE(CountOf(flooded, "Got ping from peer 127.0.0.2:"), 1u) << flooded.substr(0, 4096);
  EXPECT_LT(flooded.size(), 1024u * 1024u) << "bytes of log for the flood";
  EXPECT_LE(checks, 3u * 20) << LinesWith(flooded, " connection to 127.0.0.2:");
  // Receiving and reading 16,000 pings a second is most of what is left
  // (a third of a processor in the sanitizer build on a quiet machine);
  // each made a peer and three connects before.
  EXPECT_LT(cpu, 2.0 * baseline + 0.1 * wall) << "processor seconds against " << baseline;
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

// Sixteen loopback addresses of the flood, 127.0.0.2 to 127.0.0.17.
std::vector<std::string> FloodAddresses() {
  std::vector<std::string> addresses;
  for (int i = 2; i < 18; ++i) addresses.push_back("127.0.0." + std::to_string(i));
  return addresses;
}

// One way to hold the handshake slots of a member's peer port, and the words
// of the member's log that show it holds them.
struct HandshakeFlood {
  const char* name;
  const char* protocols;
  // The generation of a uTP flood ("syns" of utp-datagrams.py), or null.
  const char* synVersion;
  std::vector<std::string> (*command)(int port, const char* synVersion);
  std::vector<std::string> fullMarks;
  // The most sockets the engine may hold, as its lines report them (half-open
  // ones under their total, and those finished or closing); 0: not reported.
  unsigned socketBound = 0;
  // Whether a second agent can sync over the transport alone: UTP2 is used
  // for connecting only by agents upgraded from an old stored state, so for
  // it a connect request of another address stands for the real peer.
  bool peerSyncs = true;
};

// The largest half-open and socket counts the older uTP engines' make-room
// lines of log report.
std::pair<unsigned, unsigned> OutsideReportedSockets(const std::string& log) {
  std::pair<unsigned, unsigned> most{0, 0};
  const std::string mark = "gives way; ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    unsigned halfOpen = 0, sockets = 0;
    if (sscanf(log.c_str() + at + mark.size(), "%u half-open of %u sockets", &halfOpen, &sockets) ==
        2) {
      most.first = std::max(most.first, halfOpen);
      most.second = std::max(most.second, sockets);
    }
  }
  return most;
}

// 32 TCP connections from each address, each sending one byte and opened
// again at once when the agent closes it.
std::vector<std::string> OneByteConnects(int port, const char*) {
  std::vector<std::string> command = {"python3",
                                      SourceDir() + "/tests/support/silent-connects.py",
                                      "--one-byte",
                                      "127.0.0.1",
                                      std::to_string(port),
                                      "45"};
  for (const std::string& address : FloodAddresses()) command.push_back(address + ":32");
  return command;
}

// 64 SYNs of a uTP generation from each address every 500 ms, never
// followed by anything.
std::vector<std::string> HeldSyns(int port, const char* synVersion) {
  std::vector<std::string> command = {"python3",
                                      SourceDir() + "/tests/support/utp-datagrams.py",
                                      "syn-hold",
                                      "127.0.0.1",
                                      std::to_string(port),
                                      synVersion,
                                      "45"};
  for (const std::string& address : FloodAddresses()) command.push_back(address);
  return command;
}

// Sixteen addresses hold every handshake slot of a member's peer port (more
// than the 256 in total, under the 32 each one may hold), and keep them full
// for the whole test, on TCP and on each uTP generation: a uTP connect
// request of another address is still answered, the older generations'
// engines hold no more sockets than their bound, and a second agent of the
// folder, which knows the member, still syncs a file within seconds (2 to
// 5 s when nothing floods).
TEST(AgentOutsidePartiesTest, SixteenAddressesHoldingTheHandshakeSlotsKeepNoRealPeerOut) {
  const HandshakeFlood floods[] = {
      {"TCP", "tcp", nullptr, OneByteConnects, {"Refused ", "to make room"}},
      {"uTP3", "utp3", "utp3", HeldSyns, {"too many half-open", "closed to make room"}},
      {"uTP", "utp", "2", HeldSyns, {"too many half-open", "closed to make room"}, 2 * 256 + 16},
      {"UTP2",
       "utp2",
       "3",
       HeldSyns,
       {"too many half-open", "closed to make room"},
       2 * 256 + 16,
       false},
  };
  for (const HandshakeFlood& flood : floods) {
    SCOPED_TRACE(flood.name);
    AgentGroup group(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group.Ready());
    AgentGroup::Member& a = group.Add("a");
    AgentGroup::Member& b = group.Add("b");
    AgentGroup::FolderConfig config;
    config.secret = kOutsideSecret;
    config.tunnelProtocols = flood.protocols;
    group.WriteConfig(a, config);
    config.knownHosts = {"127.0.0.1:" + std::to_string(a.port)};
    group.WriteConfig(b, config);
    ASSERT_TRUE(group.Start(a)) << a.Log();
    ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();
    const std::string output = group.Work().Path() + "/flood.output";
    RunningProgram attack(flood.command(a.port, flood.synVersion), group.Work().Path(), output);
    const auto full = [&] {
      const std::string log = a.Log();
      return std::any_of(
          flood.fullMarks.begin(), flood.fullMarks.end(),
          [&](const std::string& mark) { return log.find(mark) != std::string::npos; });
    };
    ASSERT_TRUE(WaitFor(full, std::chrono::seconds(30))) << ReadFileText(output) << a.Log();
    if (flood.synVersion != nullptr) {
      const ToolResult other =
          RunTool({"python3", SourceDir() + "/tests/support/utp-datagrams.py", "syns", "127.0.0.1",
                   std::to_string(a.port), flood.synVersion, "3", "0", "127.0.0.50"});
      int sent = -1, accepted = -1;
      sscanf(other.output.c_str(), "sent %d accepted %d", &sent, &accepted);
      EXPECT_GE(accepted, 1) << "another address's connect request: " << other.output;
    }

    if (flood.peerSyncs) {
      ASSERT_TRUE(WriteFileText(b.folder + "/from-b.txt", "b\n"));
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(group.Start(b)) << b.Log();
      const bool synced = WaitFor([&] { return ReadFileText(a.folder + "/from-b.txt") == "b\n"; },
                                  std::chrono::seconds(20), std::chrono::milliseconds(100));
      const double seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::printf("%s: the file reached a in %.1f s\n", flood.name, seconds);
      EXPECT_TRUE(synced) << "b's file never reached a\n" << a.Log() << "\n--- b ---\n" << b.Log();
      EXPECT_TRUE(attack.IsRunning()) << "the file went after the flood: it proves nothing";
      EXPECT_EQ(group.Stop(b), 0) << b.Log();
    }
    attack.Stop();
    if (flood.socketBound != 0) {
      const auto [halfOpen, sockets] = OutsideReportedSockets(a.Log());
      std::printf("%s: at most %u half-open of %u sockets reported\n", flood.name, halfOpen,
                  sockets);
      EXPECT_GT(sockets, 0u) << a.Log();
      EXPECT_LE(halfOpen, 256u);
      EXPECT_LE(sockets, flood.socketBound);
    }
    ASSERT_TRUE(a.program->IsRunning()) << a.Log();
    EXPECT_EQ(group.Stop(a), 0) << a.Log();
  }
}

// Each of addresses sends 64 uTP3 SYNs every 500 ms for seconds, never
// followed by anything.
std::vector<std::string> HoldUtp3SynsFrom(const std::vector<std::string>& addresses, int port,
                                          int seconds) {
  std::vector<std::string> command = {"python3",
                                      SourceDir() + "/tests/support/utp-datagrams.py",
                                      "syn-hold",
                                      "127.0.0.1",
                                      std::to_string(port),
                                      "utp3",
                                      std::to_string(seconds)};
  command.insert(command.end(), addresses.begin(), addresses.end());
  return command;
}

// Seconds until b, knowing a, brings its file to a (a is started already);
// negative when it never comes within deadline.
double PeerSyncSeconds(AgentGroup& group, AgentGroup::Member& a, AgentGroup::Member& b,
                       std::chrono::seconds deadline) {
  if (!WriteFileText(b.folder + "/from-b.txt", "b\n")) return -1;
  const auto start = std::chrono::steady_clock::now();
  if (!group.Start(b)) return -1;
  const bool synced = WaitFor([&] { return ReadFileText(a.folder + "/from-b.txt") == "b\n"; },
                              deadline, std::chrono::milliseconds(100));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  group.Stop(b);
  return synced ? seconds : -1;
}

// Seconds until a second agent limited to uTP3 syncs with the member, with
// nothing flooding and then while each of binds (an address each; one
// repeated stands for many sockets of one address) holds SYNs for the whole
// run: {baseline, flooded}, negative for never. The flooded run also checks
// that every SYN accepted and every accepted socket closed to make room or
// timed out costs a line a second of each kind, not one a socket.
std::pair<double, double> Utp3SynFloodSeconds(const std::vector<std::string>& binds,
                                              const char* name, size_t senders = 1) {
  double seconds[2] = {-1, -1};
  for (const bool flooded : {false, true}) {
    SCOPED_TRACE(flooded ? "flooded" : "baseline");
    AgentGroup group(QM_AGENT_PROGRAM);
    if (!group.Ready()) {
      ADD_FAILURE() << "no agent group";
      break;
    }
    AgentGroup::Member& a = group.Add("a");
    AgentGroup::Member& b = group.Add("b");
    AgentGroup::FolderConfig config;
    config.secret = kOutsideSecret;
    config.tunnelProtocols = "utp3";
    group.WriteConfig(a, config);
    config.knownHosts = {"127.0.0.1:" + std::to_string(a.port)};
    group.WriteConfig(b, config);
    if (!group.Start(a) || !group.WaitForLog(a, "Sending ping for 1 shares")) {
      ADD_FAILURE() << a.Log();
      break;
    }
    // One program sends some 100,000 datagrams a second: more rate takes
    // more programs, each with its part of the sockets.
    std::vector<std::unique_ptr<RunningProgram>> attack;
    const auto attackStart = std::chrono::steady_clock::now();
    if (flooded) {
      for (size_t i = 0; i < senders; ++i) {
        std::vector<std::string> part;
        for (size_t j = i; j < binds.size(); j += senders) part.push_back(binds[j]);
        attack.push_back(std::make_unique<RunningProgram>(
            HoldUtp3SynsFrom(part, a.port, 60), group.Work().Path(),
            group.Work().Path() + "/syn-hold" + std::to_string(i) + ".output"));
      }
      if (!group.WaitForLog(a, "too many half-open")) {
        ADD_FAILURE() << a.Log();
        break;
      }
    }
    seconds[flooded] = PeerSyncSeconds(group, a, b, std::chrono::seconds(30));
    std::printf("%s: the file reached a in %.1f s\n", flooded ? name : "baseline",
                seconds[flooded]);
    if (seconds[flooded] < 0) {
      // What each agent last did, to tell a slow start from a lost handshake.
      const auto tail = [](const std::string& log) {
        return log.size() > 20000 ? log.substr(log.size() - 20000) : log;
      };
      std::printf("--- a ---\n%s\n--- b ---\n%s\n", tail(a.Log()).c_str(), tail(b.Log()).c_str());
    }
    if (flooded) {
      for (const std::unique_ptr<RunningProgram>& sender : attack) {
        EXPECT_TRUE(sender->IsRunning()) << "the file went after the flood: it proves nothing";
        sender->Stop();
      }
      const double attackSeconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - attackStart).count();
      const std::string log = a.Log();
      for (const char* line : {"connected to", "error="}) {
        const size_t lines = CountOf(LinesWith(log, "UDP: UTP3 socket="), line);
        std::printf("\"%s\" lines: %zu in %.0f s\n", line, lines, attackSeconds);
        EXPECT_LE(lines, static_cast<size_t>(2 * attackSeconds + 20)) << line;
      }
    }
    EXPECT_TRUE(a.program->IsRunning()) << a.Log();
    EXPECT_EQ(group.Stop(a), 0) << a.Log();
  }
  return {seconds[0], seconds[1]};
}

// 300 addresses, more than the 256 half-open places of uTP3 and all above
// the real peer's, each hold SYNs for the whole test: every place is taken
// by a party holding one. A second agent limited to uTP3 still syncs with
// the member within seconds of what it takes with nothing flooding.
TEST(AgentOutsidePartiesTest, MoreAddressesHoldingUtp3SynsThanPlacesKeepNoRealPeerOut) {
  std::vector<std::string> addresses;
  for (int i = 0; i < 300; ++i)
    addresses.push_back("127.0." + std::to_string(1 + i / 200) + "." + std::to_string(1 + i % 200));
  const auto [baseline, flooded] = Utp3SynFloodSeconds(addresses, "300 addresses");
  ASSERT_GT(baseline, 0) << "b never synced with nothing flooding";
  EXPECT_GT(flooded, 0) << "b's file never reached a under the flood";
  EXPECT_LT(flooded, baseline + 10) << "seconds beyond the baseline";
}

// 2,000 sockets of one address each send 64 SYNs every 500 ms, from four
// programs (hundreds of thousands a second, more than the agent's service
// takes): the party's packets beyond its share are dropped before they cost
// the reading of the real peer's, whose SYN is answered, and the second
// agent syncs within seconds of the baseline.
TEST(AgentOutsidePartiesTest, TwoThousandSocketsOfOneAddressSendingUtp3SynsKeepNoRealPeerOut) {
  const std::vector<std::string> binds(2000, "127.0.0.2");
  const auto [baseline, flooded] = Utp3SynFloodSeconds(binds, "2,000 sockets of one address", 4);
  ASSERT_GT(baseline, 0) << "b never synced with nothing flooding";
  EXPECT_GT(flooded, 0) << "b's file never reached a under the flood";
  EXPECT_LT(flooded, baseline + 10) << "seconds beyond the baseline";
}

// proven-holds.py: count tunnels past their handshake, from source to the
// member's peer port, for two minutes.
std::vector<std::string> ProvenHoldsFrom(const std::string& source, int count, int port) {
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kOutsideSecret, 1);
  if (key == nullptr) return {"false"};
  const FolderKey::LegacyPsk psk = key->GetLegacyPsk();
  return {"python3",    SourceDir() + "/tests/support/proven-holds.py",
          "--port",     std::to_string(port),
          "--key-hex",  LowerHex(psk.keyMaterial.data(), psk.keyMaterial.size()),
          "--identity", psk.identity,
          "--bind",     source,
          "--count",    std::to_string(count),
          "--seconds",  "120"};
}

// Starts a at a file limit of 320 (48 places at its peer port, 12 of them
// kept for one address once it is full) and waits for it to ping. The
// silent tunnels' peers never answer a merge: there is room for all of
// them, so that what is measured is the port's.
bool StartAtFileLimit320(AgentGroup& group, AgentGroup::Member& a) {
  a.launcher = {"prlimit", "--nofile=320:320", "--"};
  AgentGroup::FolderConfig config;
  config.secret = kOutsideSecret;
  config.extraTop = R"(, "merge_max_concurrent": 100)";
  group.WriteConfig(a, config);
  return group.Start(a) && group.WaitForLog(a, "Sending ping for 1 shares");
}

// One address that holds the folder's secret keeps every place of the peer
// port with tunnels past their handshake, silent, and opens more as soon as
// any goes (the member at a file limit of 320 has 48 places there). A second
// agent from another address still syncs with the member within seconds of
// what it takes with nothing holding the port.
TEST(AgentOutsidePartiesTest, OneAddressHoldingThePeerPortWithProvenTunnelsKeepsNoRealPeerOut) {
  double seconds[2] = {-1, -1};
  for (const bool flooded : {false, true}) {
    SCOPED_TRACE(flooded ? "flooded" : "baseline");
    AgentGroup group(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group.Ready());
    AgentGroup::Member& a = group.Add("a");
    AgentGroup::Member& b = group.Add("b");
    AgentGroup::FolderConfig config;
    config.secret = kOutsideSecret;
    config.knownHosts = {"127.0.0.1:" + std::to_string(a.port)};
    group.WriteConfig(b, config);
    ASSERT_TRUE(StartAtFileLimit320(group, a)) << a.Log();
    const std::string output = group.Work().Path() + "/proven-holds.output";
    std::optional<RunningProgram> attack;
    if (flooded) {
      attack.emplace(ProvenHoldsFrom("127.0.0.77", 64, a.port), group.Work().Path(), output);
      // Every place held, and the address refused beyond them.
      ASSERT_TRUE(WaitFor([&] { return ReadFileText(output).find("held 48") != std::string::npos; },
                          std::chrono::seconds(60)))
          << ReadFileText(output) << a.Log();
      ASSERT_TRUE(group.WaitForLog(a, "(the last from 127.0.0.77): 48 of that address are open"))
          << ReadFileText(output) << a.Log();
    }
    seconds[flooded] = PeerSyncSeconds(group, a, b, std::chrono::seconds(30));
    std::printf("%s: the file reached a in %.1f s\n", flooded ? "48 proven tunnels" : "baseline",
                seconds[flooded]);
    EXPECT_GT(seconds[flooded], 0) << a.Log() << "\n--- b ---\n" << b.Log();
    if (flooded) {
      EXPECT_TRUE(attack->IsRunning()) << "the file went after the flood: it proves nothing";
      attack->Stop();
      const std::string log = a.Log();
      std::printf("%s\n", LinesWith(log, "to make room").c_str());
    }
    ASSERT_TRUE(a.program->IsRunning()) << a.Log();
    EXPECT_EQ(group.Stop(a), 0) << a.Log();
  }
  EXPECT_LT(seconds[1], seconds[0] + 10) << "seconds beyond the baseline";
}

// What proven-holds.py printed last: held, and closed by the agent.
std::pair<int, int> OutsideHeldAndClosed(const std::string& output) {
  int held = -1, closed = -1;
  const size_t last = output.rfind("held ");
  if (last != std::string::npos) sscanf(output.c_str() + last, "held %d closed %d", &held, &closed);
  return {held, closed};
}

// An office behind one address holds 20 tunnels past their handshake at the
// member's peer port (48 places at a file limit of 320, of which one address
// keeps 12 when the port is full), as two agents with many folders do; then
// 60 other addresses hold one silent connection each, reopened as soon as
// it goes, more than the places left. Those that proved nothing make room
// among themselves: the agent closes none of the office's tunnels.
TEST(AgentOutsidePartiesTest, AnOfficesTunnelsStayWhileManyAddressesFillThePeerPort) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  ASSERT_TRUE(StartAtFileLimit320(group, a)) << a.Log();
  const std::string officeOutput = group.Work().Path() + "/office.output";
  RunningProgram office(ProvenHoldsFrom("127.0.0.88", 20, a.port), group.Work().Path(),
                        officeOutput);
  ASSERT_TRUE(WaitFor([&] { return OutsideHeldAndClosed(ReadFileText(officeOutput)).first == 20; },
                      std::chrono::seconds(60)))
      << ReadFileText(officeOutput) << a.Log();
  std::vector<std::string> flood = {"python3",
                                    SourceDir() + "/tests/support/silent-connects.py",
                                    "--one-byte",
                                    "127.0.0.1",
                                    std::to_string(a.port),
                                    "60"};
  for (int i = 1; i <= 60; ++i) flood.push_back("127.0.1." + std::to_string(i) + ":1");
  const std::string floodOutput = group.Work().Path() + "/flood.output";
  RunningProgram silent(flood, group.Work().Path(), floodOutput);
  // Ten seconds of a full port: its newcomers wait for, and take, places
  // that age.
  ASSERT_TRUE(WaitFor([&] { return CountOf(LinesWith(a.Log(), "to make room"), "\n") >= 10; },
                      std::chrono::seconds(60)))
      << ReadFileText(floodOutput) << a.Log();
  EXPECT_TRUE(silent.IsRunning()) << ReadFileText(floodOutput);
  const auto [held, closed] = OutsideHeldAndClosed(ReadFileText(officeOutput));
  std::printf("the office holds %d tunnels, %d closed by the agent\n", held, closed);
  EXPECT_EQ(closed, 0) << ReadFileText(officeOutput) << LinesWith(a.Log(), "to make room");
  EXPECT_EQ(held, 20);
  silent.Stop();
  office.Stop();
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

// A loopback TCP port the kernel handed out and nobody holds now.
uint16_t OutsideFreePort() {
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

// Open descriptors of a process; -1 once it is gone.
int OutsideDescriptors(const std::string& pid) {
  std::error_code error;
  int count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + pid + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// Starts a over TCP at a file limit of 8,192, with b (not started) knowing
// its peer port at host (an IPv6 one in brackets: both use IPv6 then).
void StartAtTheFileLimit(AgentGroup& group, AgentGroup::Member& a, AgentGroup::Member& b,
                         const std::string& host = "127.0.0.1") {
  a.launcher = {"prlimit", "--nofile=8192:8192", "--"};
  AgentGroup::FolderConfig config;
  config.secret = kOutsideSecret;
  config.tunnelProtocols = "tcp";
  if (host.front() == '[') config.extraTop = ", \"net.disable_ipv6\": false";
  group.WriteConfig(a, config);
  config.knownHosts = {host + ":" + std::to_string(a.port)};
  group.WriteConfig(b, config);
  ASSERT_TRUE(group.Start(a)) << a.Log();
  ASSERT_TRUE(group.WaitForLog(a, "Sending ping for 1 shares")) << a.Log();
}

// 12,000 addresses, each holding one silent connection to the member's peer
// port and opening it again when closed, against the member at a file limit
// of 8,192: more parties than any table of the port has places. What gives
// way closes at once, so the member never runs out of descriptors, and a
// file written meanwhile is indexed and reaches a peer afterwards.
TEST(AgentOutsidePartiesTest, TwelveThousandAddressesAtTheFileLimitLeaveTheFolderItsDescriptors) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  StartAtTheFileLimit(group, a, b);
  if (::testing::Test::HasFatalFailure()) return;
  const std::string pid = std::to_string(a.program->GetPid());
  const int idle = OutsideDescriptors(pid);
  // The flood raises its own limit to the hard one (20,000 here).
  std::vector<std::string> command = {"python3", SourceDir() + "/tests/support/silent-connects.py",
                                      "127.0.0.1", std::to_string(a.port), "25"};
  for (int i = 0; i < 12000; ++i) {
    command.push_back("127." + std::to_string(1 + i / 60000) + "." +
                      std::to_string((i / 250) % 240 + 1) + "." + std::to_string(i % 250 + 1) +
                      ":1");
  }
  const std::string output = group.Work().Path() + "/flood.output";
  int peak = idle;
  const size_t logBefore = a.Log().size();
  const auto start = std::chrono::steady_clock::now();
  size_t logAtEnd = 0;
  double seconds = 0;
  {
    RunningProgram flood(command, group.Work().Path(), output);
    ASSERT_TRUE(WaitFor(
        [&] {
          peak = std::max(peak, OutsideDescriptors(pid));
          const std::string log = a.Log();
          return log.find("Refused ") != std::string::npos ||
                 log.find("to make room") != std::string::npos;
        },
        std::chrono::seconds(30)))
        << ReadFileText(output) << a.Log();
    ASSERT_TRUE(WriteFileText(a.folder + "/during-flood.txt", "a\n"));
    EXPECT_TRUE(WaitFor(
        [&] {
          peak = std::max(peak, OutsideDescriptors(pid));
          return !flood.IsRunning();
        },
        std::chrono::seconds(90)));
    logAtEnd = a.Log().size();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const std::string flooded = a.Log().substr(logBefore, logAtEnd - logBefore);
  const double linesPerSecond = static_cast<double>(CountOf(flooded, "\n")) / seconds;
  std::printf("descriptors: idle %d, peak %d of 8192; log +%zu bytes, %.1f lines a second; %s",
              idle, peak, flooded.size(), linesPerSecond, ReadFileText(output).c_str());
  // Each kind of line a connection causes, once a second with its count.
  EXPECT_LT(linesPerSecond, 40) << flooded.substr(0, 8192);
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  EXPECT_LT(peak, 8192 - 1024) << "descriptors held at the flood's height";
  ASSERT_TRUE(group.Start(b)) << b.Log();
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(b.folder + "/during-flood.txt") == "a\n"; },
                      std::chrono::seconds(60)))
      << "the file written during the flood never reached b\n"
      << a.Log();
  const std::string log = a.Log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos) << LinesWith(log, "open files");
  EXPECT_EQ(log.find("SE_TOO_MANY_OPEN_FILES"), std::string::npos);
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

// 4,000 addresses, each reopening one silent connection to the member's
// peer port as soon as it is closed, against the member at a file limit of
// 8,192: more parties than the port's list of those waiting for a place
// held. A peer that tries again every few seconds waits its turn by when it
// first asked, not by how often it asks, and syncs within a bound of the
// time it takes alone in the same run.
TEST(AgentOutsidePartiesTest, FourThousandAddressesReopeningConnectionsLeaveASlowPeerItsTurn) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  StartAtTheFileLimit(group, a, b);
  if (::testing::Test::HasFatalFailure()) return;
  const auto startAndSync = [&](const std::string& name, std::chrono::seconds bound) {
    return OutsideStartAndSync(group, b, a, b, name, bound);
  };
  const double baseline = startAndSync("alone.txt", std::chrono::seconds(60));
  ASSERT_GE(baseline, 0) << a.Log() << "\n--- b ---\n" << b.Log();
  ASSERT_EQ(group.Stop(b), 0) << b.Log();

  const std::chrono::seconds bound(30 + 3 * static_cast<int>(baseline));
  std::vector<std::string> command = {"python3",
                                      SourceDir() + "/tests/support/silent-connects.py",
                                      "--one-byte",
                                      "127.0.0.1",
                                      std::to_string(a.port),
                                      std::to_string(bound.count() + 40)};
  for (int i = 0; i < 4000; ++i) {
    command.push_back("127.2." + std::to_string(i / 250 + 1) + "." + std::to_string(i % 250 + 1) +
                      ":1");
  }
  const std::string output = group.Work().Path() + "/flood.output";
  RunningProgram flood(command, group.Work().Path(), output);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = a.Log();
        return log.find("Refused ") != std::string::npos ||
               log.find("to make room") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << ReadFileText(output) << a.Log();
  // The list of those waiting fills before b comes.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double flooded = startAndSync("flooded.txt", bound);
  const bool floodStillOn = flood.IsRunning();
  flood.Stop();
  std::printf(
      "a peer retrying slowly synced %.1f s after its start beside 4,000 addresses "
      "reopening connections (alone: %.1f s; bound %lld s); %s",
      flooded, baseline, static_cast<long long>(bound.count()), ReadFileText(output).c_str());
  EXPECT_GE(flooded, 0) << "a's file never reached b\n" << a.Log() << "\n--- b ---\n" << b.Log();
  EXPECT_TRUE(floodStillOn) << "the file went after the flood: it proves nothing";
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
}

// The new-address counts the flood tool printed last ("new-addresses <n> in
// <s> s"): how many, and over how long; {0, 0} before its first line.
std::pair<long, double> OutsideNewAddresses(const std::string& output) {
  long made = 0;
  double seconds = 0;
  const size_t last = output.rfind("new-addresses ");
  if (last != std::string::npos) {
    sscanf(output.c_str() + last, "new-addresses %ld in %lf s", &made, &seconds);
  }
  return {made, seconds};
}

// The connection requests the namespace's listeners dropped so far, their
// accept queues full (TcpExt's ListenDrops); -1 when unknown.
long OutsideListenDrops() {
  const std::string text = RunTool({"cat", "/proc/net/netstat"}).output;
  const size_t names = text.find("TcpExt:");
  const size_t values = text.find("TcpExt:", names + 1);
  if (names == std::string::npos || values == std::string::npos) return -1;
  std::istringstream nameWords(text.substr(names, text.find('\n', names) - names));
  std::istringstream valueWords(text.substr(values, text.find('\n', values) - values));
  std::string name, value;
  while (nameWords >> name && valueWords >> value) {
    if (name == "ListenDrops") return strtol(value.c_str(), nullptr, 10);
  }
  return -1;
}

// One site's endless supply of new addresses: a new /64 of one IPv6 /48
// every 250 us opens a silent connection to the member's peer port three
// times, a second after each close, and then falls quiet, more new parties
// than the list of those waiting for a place holds (16,384) within the time
// a silent one is forgotten. A peer of another /48 that tries again every
// few seconds, as agents do, has that site's turns as its rival and not each
// of its addresses', and syncs within a bound of the time it takes alone in
// the same run.
TEST(AgentOutsidePartiesTest, OneSitesEndlessNewAddressesLeaveAPeerOfAnotherSiteItsTurn) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  // The member's address, in a /48 of its own (b reaches it from there),
  // and the flood's whole /48, routed here.
  const char* const kMemberAddress = "2001:db8:1::1";
  const char* const kFloodBlock = "2001:db8:8000::/48";
  ASSERT_EQ(RunTool({"ip", "-6", "addr", "add", std::string(kMemberAddress) + "/128", "dev", "lo",
                     "nodad"})
                .exitCode,
            0);
  ASSERT_EQ(RunTool({"ip", "-6", "route", "add", "local", kFloodBlock, "dev", "lo"}).exitCode, 0);
  AgentGroup::Member& a = group.Add("a");
  AgentGroup::Member& b = group.Add("b");
  StartAtTheFileLimit(group, a, b, "[" + std::string(kMemberAddress) + "]");
  if (::testing::Test::HasFatalFailure()) return;
  const auto startAndSync = [&](const std::string& name, std::chrono::seconds bound) {
    return OutsideStartAndSync(group, b, a, b, name, bound);
  };
  const double baseline = startAndSync("alone.txt", std::chrono::seconds(60));
  ASSERT_GE(baseline, 0) << a.Log() << "\n--- b ---\n" << b.Log();
  ASSERT_NE(a.FoundAt(b.OwnId(), "TCP").find(kMemberAddress), std::string::npos)
      << "b came from elsewhere\n"
      << a.Log();
  ASSERT_EQ(group.Stop(b), 0) << b.Log();

  // Nearly four times the list over the silence bound a second (at 2,500 a
  // second, the rule without blocks let b in too), the /48's 65,536 /64s
  // round every 16 s.
  constexpr int kNewPerSecond = 4000;
  constexpr int kFillSeconds = 15;
  // A busy machine (two cores beside other tests) makes them slower: the
  // flood goes on until more than the list holds have asked, this long at most.
  constexpr int kFillBound = 60;
  const std::chrono::seconds bound(30 + 3 * static_cast<int>(baseline));
  const std::string output = group.Work().Path() + "/flood.output";
  const long dropsBefore = OutsideListenDrops();
  RunningProgram flood(
      {"python3", SourceDir() + "/tests/support/silent-connects.py", "--new-addresses", kFloodBlock,
       std::to_string(kNewPerSecond), "3", kMemberAddress, std::to_string(a.port),
       std::to_string(kFillBound + bound.count() + 20)},
      group.Work().Path(), output);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = a.Log();
        return log.find("Refused ") != std::string::npos ||
               log.find("to make room") != std::string::npos;
      },
      std::chrono::seconds(30)))
      << ReadFileText(output) << a.Log();
  // More new addresses have asked than the list holds before b comes.
  std::this_thread::sleep_for(std::chrono::seconds(kFillSeconds));
  const auto outran = [&] {
    return OutsideNewAddresses(ReadFileText(output)).first >
           static_cast<long>(IncomingAdmission::kWaitingParties);
  };
  if (!outran()) {
    WaitFor(outran, std::chrono::seconds(kFillBound - kFillSeconds),
            std::chrono::milliseconds(250));
  }
  const long madeBefore = OutsideNewAddresses(ReadFileText(output)).first;
  if (madeBefore <= static_cast<long>(IncomingAdmission::kWaitingParties)) {
    flood.Stop();
    EXPECT_EQ(group.Stop(a), 0) << a.Log();
    GTEST_SKIP() << "the flood made " << madeBefore << " new addresses in " << kFillBound
                 << " s, no more than the list holds: too few to judge\n"
                 << ReadFileText(output);
  }
  const double flooded = startAndSync("flooded.txt", bound);
  const bool floodStillOn = flood.IsRunning();
  // It says what it made as it ends.
  flood.Stop();
  const long drops = OutsideListenDrops() - dropsBefore;
  const std::string floodOutput = ReadFileText(output);
  const std::string floodLast =
      floodOutput.substr(std::min(floodOutput.rfind("new-addresses "), floodOutput.size()));
  const auto [made, seconds] = OutsideNewAddresses(floodOutput);
  const double perSecond = seconds > 0 ? static_cast<double>(made) / seconds : 0;
  std::printf(
      "a peer of another /48 synced %.1f s after its start beside one /48's new addresses "
      "(%ld before it came, %.0f new a second; alone: %.1f s; bound %lld s; "
      "%ld connection requests dropped by full accept queues); %s",
      flooded, madeBefore, perSecond, baseline, static_cast<long long>(bound.count()), drops,
      floodLast.c_str());
  EXPECT_GE(flooded, 0) << "a's file never reached b\n" << a.Log() << "\n--- b ---\n" << b.Log();
  EXPECT_TRUE(floodStillOn) << "the file went after the flood: it proves nothing";
  // A slower flood would not outrun the list: the test would prove nothing.
  EXPECT_GT(madeBefore, static_cast<long>(IncomingAdmission::kWaitingParties)) << floodOutput;
  ASSERT_TRUE(a.program->IsRunning()) << a.Log();
  EXPECT_EQ(group.Stop(b), 0) << b.Log();
  EXPECT_EQ(group.Stop(a), 0) << a.Log();
  // A machine too busy for the flood's rate leaves a pass that proves
  // nothing: said as such, not as a pass (a failure above stays one).
  if (perSecond <= 0.9 * kNewPerSecond) {
    GTEST_SKIP() << "the flood kept " << perSecond << " new addresses a second of " << kNewPerSecond
                 << ": too few to judge\n"
                 << floodOutput;
  }
}

// Two relay clients from two other addresses: A's CONNECT, sent before B's
// REGISTER, waits for B, and the two are joined.
void ExpectRelayJoinsAPair(const SockAddr& relay, const AgentGroup::Member& member) {
  const PeerID peerA = TunnelTestPeer(0x2A);
  const PeerID peerB = TunnelTestPeer(0x2B);
  RelayRawClient a(relay, SockAddr(0x7F000064u, 0));
  RelayRawClient b(relay, SockAddr(0x7F000065u, 0));
  ASSERT_TRUE(a.Connected() && b.Connected());
  a.Register(peerA);
  a.Send(Relay::kConnect, 7, peerB);
  ASSERT_TRUE(a.Quiet()) << "A's CONNECT was refused\n" << member.Log();
  b.Register(peerB);
  RelayRawPacket packet;
  ASSERT_TRUE(b.Read(&packet, std::chrono::seconds(30))) << member.Log();
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.peer, peerA);
  b.Send(Relay::kAccept, 7, peerA);
  ASSERT_TRUE(a.Read(&packet, std::chrono::seconds(30))) << member.Log();
  EXPECT_EQ(packet.type, Relay::kAccept);
  EXPECT_EQ(packet.peer, peerB);
}

// A built agent's relay port (--proxy) against hostile clients that need no
// secret: 5,000 links from one address, each registering a random id, keep
// at most that address's cap of links open; then 32 addresses fill the
// waiting CONNECTs. Each time, a pair of clients from two other addresses
// is joined, and the relay's descriptors stay far below its file limit; so
// they do when five addresses open 1,000 silent connections each to its
// SOCKS port (the console's tunnels).
TEST(AgentOutsidePartiesTest, RelayLinksAndWaitingConnectsOfSomeAddressesLeaveOthersTheirJoin) {
  const std::string asan = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& relay = group.Add("relay");
  const uint16_t relayPort = OutsideFreePort();
  const uint16_t socksPort = OutsideFreePort();
  relay.launcher = {"prlimit", "--nofile=4096:4096", "--"};
  relay.extraArguments = {"--proxy", "--proxyport", std::to_string(relayPort), "--socksport",
                          std::to_string(socksPort)};
  AgentGroup::FolderConfig config;
  config.extraTop = ", \"proxy_server_allow_wan_tunnels\": true";
  group.WriteConfig(relay, config);
  ASSERT_TRUE(group.Start(relay)) << relay.Log();
  const SockAddr relayAddress(0x7F000001u, relayPort);
  ASSERT_TRUE(WaitFor([&] { return RelayRawClient(relayAddress).Connected(); })) << relay.Log();
  const std::string pid = std::to_string(relay.program->GetPid());
  const int idle = OutsideDescriptors(pid);
  const std::string script = SourceDir() + "/tests/support/relay-links.py";

  {
    const std::string output = group.Work().Path() + "/links.output";
    RunningProgram links({"python3", script, "register", "127.0.0.1", std::to_string(relayPort),
                          "20", "127.0.0.2", "5000"},
                         group.Work().Path(), output);
    int peak = idle;
    ASSERT_TRUE(WaitFor(
        [&] {
          peak = std::max(peak, OutsideDescriptors(pid));
          return relay.Log().find("Refused ") != std::string::npos;
        },
        std::chrono::seconds(20)))
        << relay.Log();
    ExpectRelayJoinsAPair(relayAddress, relay);
    EXPECT_TRUE(links.IsRunning()) << "the join came after the flood: it proves nothing";
    ASSERT_TRUE(WaitFor(
        [&] {
          peak = std::max(peak, OutsideDescriptors(pid));
          return !links.IsRunning();
        },
        std::chrono::seconds(60)));
    std::printf("links: %s; relay descriptors idle %d, peak %d\n", ReadFileText(output).c_str(),
                idle, peak);
    // The address's cap of links (64) and a refused one being closed.
    EXPECT_LE(peak - idle, 128) << ReadFileText(output);
  }

  // 32 addresses, five links each of 1,024 CONNECTs that wait: twice what
  // the relay keeps waiting.
  {
    std::vector<std::string> command = {
        "python3", script, "connects", "127.0.0.1", std::to_string(relayPort), "60", "5"};
    for (int i = 0; i < 32; ++i) command.push_back("127.0.1." + std::to_string(i + 1));
    const std::string output = group.Work().Path() + "/connects.output";
    RunningProgram connects(command, group.Work().Path(), output);
    ASSERT_TRUE(WaitFor([&] { return ReadFileText(output).find("ready") != std::string::npos; },
                        std::chrono::seconds(60)))
        << ReadFileText(output) << relay.Log();
    ExpectRelayJoinsAPair(relayAddress, relay);
    EXPECT_TRUE(connects.IsRunning());
  }

  {
    const std::string output = group.Work().Path() + "/socks.output";
    RunningProgram silent({"python3", SourceDir() + "/tests/support/silent-connects.py",
                           "127.0.0.1", std::to_string(socksPort), "15", "127.0.2.1:1000",
                           "127.0.2.2:1000", "127.0.2.3:1000", "127.0.2.4:1000", "127.0.2.5:1000"},
                          group.Work().Path(), output);
    const int before = OutsideDescriptors(pid);
    const size_t logBefore = relay.Log().size();
    int peak = before;
    ASSERT_TRUE(WaitFor(
        [&] {
          peak = std::max(peak, OutsideDescriptors(pid));
          return !silent.IsRunning();
        },
        std::chrono::seconds(60)));
    const std::string flooded = relay.Log().substr(logBefore);
    std::printf("SOCKS: %s; relay descriptors before %d, peak %d; log +%zu bytes, %zu lines\n",
                ReadFileText(output).c_str(), before, peak, flooded.size(), CountOf(flooded, "\n"));
    EXPECT_LT(peak, before + 512) << ReadFileText(output);
    // 15 s of reconnects: each kind of line once a second with its count.
    EXPECT_LT(CountOf(flooded, "\n"), 15u * 40) << flooded.substr(0, 8192);
  }
  ASSERT_TRUE(relay.program->IsRunning()) << relay.Log();
  const std::string log = relay.Log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  // Counted lines, a second per kind, and a line or two for each link kept.
  EXPECT_LT(CountOf(log, "RelayServer: "), 2000u);
  EXPECT_EQ(group.Stop(relay), 0) << relay.Log();
}

}  // namespace

// A tracker answers each of an agent's requests with what the agent writes
// a line about, many times over (100,000 frames that are no bencoding; a
// thousand made-up peers, each an id the agent checks a tunnel to): the
// agent writes a line a second of each kind with its count, and its log
// grows about as fast as that of an agent of the same run beside a tracker
// that answers well.
TEST(AgentOutsidePartiesTest,
     ATrackerFloodingWhatTheAgentLogsWritesALineASecondOfEachKindWithItsCount) {
  struct Kind {
    const char* name;
    std::vector<std::string> switches;
    // The line of the kind, which the flood writes one of for each.
    const char* line;
  };
  const Kind kinds[] = {
      {"corrupt frames", {"--corrupt-frames", "100000"}, "got corrupted packet from"},
      {"made-up peers", {"--many-peers", "1000"}, "checking tunnel["},
  };
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  struct Side {
    AgentGroup::Member* agent;
    std::string output;
    std::optional<RunningProgram> tracker;
    size_t from = 0;
  };
  // The quiet agent first, then one flooded agent a kind.
  std::vector<Side> sides(1 + std::size(kinds));
  for (size_t i = 0; i < sides.size(); ++i) {
    Side& side = sides[i];
    side.agent = &group.Add(i != 0 ? "flooded" + std::to_string(i) : "quiet");
    const std::string port = std::to_string(side.agent->port + 400);
    AgentGroup::FolderConfig config;
    config.secret = kTestFolderSecret;
    config.useTracker = true;
    config.extraTop = R"(, "folder_config": {"trackers": [{"addr": "127.0.0.1:)" + port + R"("}]})";
    group.WriteConfig(*side.agent, config);
    ASSERT_TRUE(WriteFileText(side.agent->storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
    side.output = group.Work() / ("tracker" + std::to_string(i) + ".out");
    std::vector<std::string> arguments = {QM_TEST_TRACKER_PROGRAM, "--bind", "127.0.0.1", "--port",
                                          port};
    if (i != 0) {
      const std::vector<std::string>& switches = kinds[i - 1].switches;
      arguments.insert(arguments.end(), switches.begin(), switches.end());
    }
    side.tracker.emplace(arguments, group.Work().Path(), side.output);
    ASSERT_TRUE(group.Start(*side.agent)) << side.agent->Output();
  }
  Side& quiet = sides[0];
  for (size_t i = 1; i < sides.size(); ++i) {
    Side& flooded = sides[i];
    ASSERT_TRUE(group.WaitForLog(*flooded.agent, kinds[i - 1].line, std::chrono::seconds(120)))
        << kinds[i - 1].name << ": " << flooded.agent->Log() << ReadFileText(flooded.output);
  }
  // Each from its first line of the kind on, over the same window.
  for (size_t i = 1; i < sides.size(); ++i) {
    const std::string before = sides[i].agent->Log();
    sides[i].from = before.rfind('\n', before.find(kinds[i - 1].line)) + 1;
  }
  quiet.from = quiet.agent->Log().size();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(15));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const size_t quietBytes = quiet.agent->Log().size() - quiet.from;
  std::printf("quiet agent: %zu bytes of log in %.1f s\n", quietBytes, seconds);
  for (size_t i = 1; i < sides.size(); ++i) {
    const Kind& kind = kinds[i - 1];
    SCOPED_TRACE(kind.name);
    const std::string floodLog = sides[i].agent->Log().substr(sides[i].from);
    const size_t lines = CountOf(floodLog, kind.line);
    const size_t requests = CountOf(ReadFileText(sides[i].output), "frame ");
    std::printf("%s (%zu requests answered): %zu bytes of log, %zu lines of the kind\n", kind.name,
                requests, floodLog.size(), lines);
    std::istringstream floodLines(floodLog);
    for (std::string line; std::getline(floodLines, line);) {
      if (line.find(kind.line) != std::string::npos && line.rfind('(') != std::string::npos) {
        std::printf("  %s\n", line.substr(line.rfind('(')).c_str());
      }
    }
    // A line a second, and the first of a burst at once (written before
    // the window was timed).
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 3);
    // The rest of the log as the quiet agent's, a line a second and a few of
    // the tracker's requests more.
    EXPECT_LE(floodLog.size(), 2 * quietBytes + (static_cast<size_t>(seconds) + 3) * 512 + 32768);
  }
  for (Side& side : sides) {
    side.tracker.reset();
    EXPECT_EQ(group.Stop(*side.agent), 0);
  }
}

// A reader that offers thousands of files of its own, unsigned (the debug
// options' switch that forges write access makes it one), to another reader:
// the reader sends the offering peer a bounded share of reports a minute,
// each a connection, however often the peer bumps the files' times and
// offers them again, and writes a line a second of each kind with its count;
// its log grows about as fast as that of a reader of the same run whose peer
// holds the same files and keeps them to itself. The reports are counted
// where they arrive, one line each in the offering peer's log.
TEST(AgentOutsidePartiesTest, AReaderOfferingThousandsOfUnsignedFilesDrawsFewReportsAndLines) {
  constexpr int kFiles = 5000;
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  ASSERT_TRUE(group.DropLanDiscovery());
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTestFolderSecret, 2);
  ASSERT_NE(key, nullptr);
  const std::string readOnly = key->GetSecret()->DeriveReadOnly().Text();
  // Each reader and the peer that holds the files: the flooded pair first.
  AgentGroup::Member& flooded = group.Add("flooded");
  AgentGroup::Member& liar = group.Add("liar");
  AgentGroup::Member& quiet = group.Add("quiet");
  AgentGroup::Member& keeper = group.Add("keeper");
  const auto host = [](const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  };
  const std::pair<AgentGroup::Member*, AgentGroup::Member*> pairs[] = {{&flooded, &liar},
                                                                       {&quiet, &keeper}};
  for (const auto& [reader, holder] : pairs) {
    group.WriteConfig(*reader, {readOnly, {host(*holder)}, "", ""});
    group.WriteConfig(*holder, {readOnly, {host(*reader)}, "", ""});
    for (int n = 0; n < kFiles; ++n) {
      ASSERT_TRUE(WriteFileText(holder->folder + "/f" + std::to_string(n), std::to_string(n)));
    }
  }
  for (AgentGroup::Member* member : {&flooded, &quiet, &keeper}) {
    ASSERT_TRUE(WriteFileText(member->storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  }
  for (AgentGroup::Member* member : {&flooded, &quiet, &keeper}) {
    ASSERT_TRUE(group.Start(*member)) << member->Output();
  }
  {
    // SyncFilesController::kForgeWriteAccessFeature, in the mask's hex form;
    // a storage folder without debug.txt logs everything.
    const ScopedEnv features("QUORVEX_SYNC_DEBUG_FEATURES", "20000");
    ASSERT_TRUE(group.Start(liar)) << liar.Output();
  }
  const char* const kReportLine = "sending bad signature for file";
  ASSERT_TRUE(group.WaitForLog(flooded, kReportLine, std::chrono::seconds(180)))
      << LinesWith(flooded.Log(), "]: ").substr(0, 65536) << "\n--- liar ---\n"
      << LinesWith(liar.Log(), " merge").substr(0, 65536);
  const std::string before = flooded.Log();
  const size_t floodedFrom = before.rfind('\n', before.find(kReportLine)) + 1;
  const size_t quietFrom = quiet.Log().size();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(20));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(flooded.program->IsRunning()) << flooded.Log();
  const std::string floodLog = flooded.Log().substr(floodedFrom);
  const size_t quietBytes = quiet.Log().size() - quietFrom;
  // Every report the liar got, from the first on.
  const size_t reports = CountOf(liar.Log(), "got bad signature for file");
  std::printf(
      "quiet reader: %zu bytes of log in %.1f s; flooded reader: %zu bytes, %zu report "
      "lines, %zu reports received by the liar\n",
      quietBytes, seconds, floodLog.size(), CountOf(floodLog, kReportLine), reports);
  // What the flood writes more than once a second, by the first characters
  // after the tag.
  std::map<std::string, size_t> kinds;
  std::istringstream floodLines(floodLog);
  for (std::string line; std::getline(floodLines, line);) {
    const size_t text = line.find("]: ");
    if (text == std::string::npos) continue;
    const std::string kind = line.substr(text, 48);
    ++kinds[kind];
  }
  for (const auto& [kind, count] : kinds) {
    if (count > static_cast<size_t>(seconds) + 3) std::printf("  %6zu %s\n", count, kind.c_str());
  }
  EXPECT_GE(reports, 1u);
  // A peer's reports of a minute: the window is shorter.
  EXPECT_LE(reports, size_t{BaseTransfer::kBadSignatureReportsPerPeer})
      << "reports the liar received";
  EXPECT_LE(CountOf(floodLog, kReportLine), static_cast<size_t>(seconds) + 3)
      << LinesWith(floodLog, kReportLine).substr(0, 4096);
  // The refusals' line, once a minute.
  EXPECT_LE(CountOf(floodLog, "refused changes not signed"), 2u);
  // The rest as the quiet reader's, a line a second of each kind, and a
  // connection's few lines for each report of the share.
  EXPECT_LE(floodLog.size(), 2 * quietBytes + (static_cast<size_t>(seconds) + 3) * 1024 +
                                 BaseTransfer::kBadSignatureReportsPerPeer * 1024 + 32768);
  for (AgentGroup::Member* member : {&flooded, &liar, &quiet, &keeper}) {
    EXPECT_EQ(group.Stop(*member), 0);
  }
}
