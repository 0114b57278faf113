// Two built agents of one share that cannot reach each other (nftables drops
// what goes directly between them) meet through a third in the proxy role:
// a test tracker tells each of the other and their folder configuration
// names the relay. A file syncs through it, what the relay carries is TLS
// and nothing readable, the relay opens no connection of its own, and a
// relay killed and started again lets the sync complete; a departed peer
// that the tracker still lists keeps neither from the other, and neither do
// hundreds of links that registered their ids first.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/HexBytes.h"
#include "support/NetTopology.h"
#include "support/PacketCapture.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/TrackerFrames.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

constexpr const char* kRelayedSecret = kTestFolderSecret;
constexpr int kRelayPort = 3328;
constexpr int kTrackerPort = 3000;
constexpr const char* kCanary = "relay-canary-5f3a9c0e71d24b68";
// The crowd's addresses of each kind: inside the relay's site (as A is) and
// outside it (as B is), each holding up to the 64 links the relay port keeps
// of one address.
constexpr int kCrowdSources = 5;

// A file of size bytes of random data with the canary every 64 KiB.
bool RelayedWriteFile(const std::string& path, size_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary);
  std::mt19937 random(seed);
  std::string block(65536, '\0');
  for (size_t written = 0; written < size; written += block.size()) {
    for (char& c : block) c = static_cast<char>(random());
    block.replace(0, std::char_traits<char>::length(kCanary), kCanary);
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  return static_cast<bool>(out);
}

class RelayedAgentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
    net_ = std::make_unique<NetTopology>("relay");
    net_->AddSegment("lan");
    for (const char* host : {"A", "B", "R", "T"}) net_->AddHost(host, "lan");
    // A and B cannot reach each other; both reach the relay and the tracker.
    net_->AddCountedRule("A", "input", "from_b", "ip saddr " + net_->Address("B"), "drop");
    net_->AddCountedRule("B", "input", "from_a", "ip saddr " + net_->Address("A"), "drop");
    // The relay only ever answers: no connection leaves its namespace that
    // it started. (Loopback stays out: the agent's start runs the TPM tools,
    // which try a local TPM simulator over TCP.)
    net_->AddCountedRule("R", "output", "relay_opened", "oifname != \"lo\" ct state new");
    ASSERT_TRUE(net_->Ready());
    group_ = std::make_unique<AgentGroup>(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group_->Ready());
    tracker_ = std::make_unique<RunningProgram>(
        net_->In("T", {QM_TEST_TRACKER_PROGRAM, "--bind", net_->Address("T"), "--port",
                       std::to_string(kTrackerPort), "--utp"}),
        net_->Work().Path(), net_->Work() / "tracker.out");
    ASSERT_TRUE(WaitFor([&] {
      return ReadFileText(net_->Work() / "tracker.out").find("listening ") != std::string::npos;
    })) << ReadFileText(net_->Work() / "tracker.out");
  }
  void TearDown() override {
    if (tracker_) tracker_->Stop();
  }
  // The tracker started again with arguments added to its own; what it
  // kept of announcements is gone.
  void RestartTracker(const std::vector<std::string>& arguments) {
    tracker_->Stop();
    const std::string out = "tracker-" + std::to_string(++trackerRuns_) + ".out";
    std::vector<std::string> command = {QM_TEST_TRACKER_PROGRAM,      "--bind",
                                        net_->Address("T"),           "--port",
                                        std::to_string(kTrackerPort), "--utp"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    tracker_ = std::make_unique<RunningProgram>(net_->In("T", command), net_->Work().Path(),
                                                net_->Work() / out);
    ASSERT_TRUE(WaitFor([&] {
      return ReadFileText(net_->Work() / out).find("listening ") != std::string::npos;
    })) << ReadFileText(net_->Work() / out);
  }

  // The agents, with the relay's and the tracker's namespaces' addresses.
  // extra: more top-level keys of A's and B's configuration.
  void AddAgents(const std::string& protocols, const std::string& extra = "",
                 bool quickTimeout = true) {
    relay_ = &group_->Add("R", net_->Namespace("R"));
    relay_->extraArguments = {"--proxy", "--proxyport", std::to_string(kRelayPort), "--socksport",
                              "1080"};
    AgentGroup::FolderConfig relayConfig;
    std::string site = "\"" + net_->Address("A") + "/32\"";
    for (const std::string& address : inside_) site += ", \"" + address + "/32\"";
    relayConfig.extraTop =
        R"(, "use_upnp": false, "proxy_server_local_addrs": [)" + site + "]" + relayExtra_;
    group_->WriteConfig(*relay_, relayConfig);
    for (const char* name : {"A", "B"}) {
      AgentGroup::Member& member = group_->Add(name, net_->Namespace(name));
      AgentGroup::FolderConfig config;
      config.secret = kRelayedSecret;
      config.tunnelProtocols = protocols;
      config.useTracker = true;
      config.useRelay = true;
      // Lost links show within seconds. The relay is on their LAN, yet what
      // it carries must stay encrypted: LAN tunnels in the clear are allowed.
      config.extraTop = std::string(quickTimeout ? R"(, "net_default_timeout": 10)" : "") +
                        R"(, "use_upnp": false,)"
                        R"( "lan_encrypt_data": false, "folder_config": {)"
                        R"("trackers": [{"addr": ")" +
                        net_->Address("T") + ":" + std::to_string(kTrackerPort) +
                        R"("}], "relays": [{"addr": ")" + net_->Address("R") + ":" +
                        std::to_string(kRelayPort) + R"("}]})" + extra;
      group_->WriteConfig(member, config);
      agents_.push_back(&member);
    }
  }

  std::string Logs() const {
    std::string logs;
    for (const AgentGroup::Member* member : {relay_, agents_[0], agents_[1]}) {
      if (member != nullptr) logs += "--- " + member->name + " ---\n" + member->Log() + "\n";
    }
    return logs;
  }
  bool Synced(std::chrono::seconds limit) {
    return WaitFor(
        [&] {
          return AgentGroup::FolderDifference(agents_[0]->folder, agents_[1]->folder).empty();
        },
        limit);
  }

  // The whole case for one pair of tunnel protocols.
  void RunCase(const std::string& protocols, const std::string& transport, bool overTcp);
  // The relayed pair meets beside departed peers the tracker still lists.
  void MeetBesideDepartedPeers(size_t departed);

  // Host C with the crowd's addresses, the inside ones in the relay's site,
  // and outside ones besides; before AddAgents.
  void AddCrowdHost(int outsideSources = kCrowdSources) {
    net_->AddHost("C", "lan");
    ASSERT_TRUE(net_->Ready());
    const std::string own = net_->Address("C");
    const std::string network = own.substr(0, own.rfind('.') + 1);
    for (int i = 0; i < kCrowdSources; ++i) inside_.push_back(network + std::to_string(64 + i));
    for (int i = 0; i < outsideSources; ++i) outside_.push_back(network + std::to_string(128 + i));
    for (const std::vector<std::string>* addresses : {&inside_, &outside_}) {
      for (const std::string& address : *addresses) {
        const ToolResult added =
            net_->Run("C", {"ip", "addr", "add", address + "/24", "dev", "eth0"});
        ASSERT_EQ(added.exitCode, 0) << added.output;
      }
    }
  }
  // relay-links.py in mode with arguments from host C, its output in
  // <name>.out.
  std::unique_ptr<RunningProgram> RelayLinks(const std::string& name,
                                             const std::vector<std::string>& arguments) {
    std::vector<std::string> command = {"python3", SourceDir() + "/tests/support/relay-links.py"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<RunningProgram>(net_->In("C", command), net_->Work().Path(),
                                            net_->Work() / (name + ".out"));
  }
  std::string RelayLinksOutput(const std::string& name) const {
    return ReadFileText(net_->Work() / (name + ".out"));
  }
  // A crowd of count links for each of A's and B's ids, registered before
  // either agent's (mode "silent" or "accept"), held for seconds: A's from
  // inside the relay's site, where B may be joined to them, B's from
  // outside, where A may. Null when it did not get all its links up.
  std::unique_ptr<RunningProgram> CrowdBothIds(const std::string& mode, int count, int seconds) {
    const auto sources = [](const std::vector<std::string>& addresses) {
      std::string joined;
      for (const std::string& address : addresses) joined += (joined.empty() ? "" : ",") + address;
      return joined;
    };
    std::unique_ptr<RunningProgram> crowd = RelayLinks(
        "crowd", {"crowd", net_->Address("R"), std::to_string(kRelayPort), std::to_string(seconds),
                  mode, std::to_string(count), agents_[0]->OwnId() + "@" + sources(inside_),
                  agents_[1]->OwnId() + "@" + sources(outside_)});
    if (!WaitFor(
            [&] { return RelayLinksOutput("crowd").find("ready links ") != std::string::npos; },
            std::chrono::seconds(90))) {
      ADD_FAILURE() << "the crowd's links did not all stay up\n"
                    << RelayLinksOutput("crowd") << "\n"
                    << relay_->Log();
      return nullptr;
    }
    return crowd;
  }
  // The relay, and A and B told of each other by the tracker, then both
  // stopped: each knows the other's id and will be told of it at its next
  // start.
  void IntroduceAndStop() {
    ASSERT_TRUE(group_->Start(*relay_)) << Logs();
    ASSERT_TRUE(WaitFor([&] {
      return net_->Run("R", {"ss", "-tlnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
             std::string::npos;
    })) << Logs();
    AgentGroup::Member& a = *agents_[0];
    AgentGroup::Member& b = *agents_[1];
    ASSERT_TRUE(group_->Start(a)) << Logs();
    ASSERT_TRUE(group_->WaitForLog(a, "]: Got list of ")) << Logs();
    ASSERT_TRUE(group_->Start(b)) << Logs();
    ASSERT_TRUE(group_->WaitForLog(b, "]: Got list of 1 peers")) << Logs();
    ASSERT_TRUE(WaitFor([&] { return a.OwnId().size() == 40 && b.OwnId().size() == 40; }))
        << Logs();
    ASSERT_EQ(group_->Stop(a), 0) << Logs();
    ASSERT_EQ(group_->Stop(b), 0) << Logs();
  }
  // The seconds from the start of both stopped agents to B holding the file
  // A was given while stopped; negative when it did not within limit.
  double StartPairAndTime(const std::string& name, uint32_t seed, std::chrono::seconds limit) {
    AgentGroup::Member& a = *agents_[0];
    AgentGroup::Member& b = *agents_[1];
    EXPECT_TRUE(RelayedWriteFile(a.folder + "/" + name, size_t{256} << 10, seed));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(group_->Start(a)) << Logs();
    EXPECT_TRUE(group_->Start(b)) << Logs();
    if (!Synced(limit)) return -1;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  // The pair's relayed sync after a start, alone and then with a crowd of
  // count links of mode registered first for each id; both figures
  // printed. Baseline and crowded are negative when the pair did not sync
  // within limit.
  void PairBesideACrowd(const std::string& mode, int count, std::chrono::seconds limit,
                        double* baseline, double* crowded);

  // More top-level keys of the relay's configuration, before AddAgents.
  std::string relayExtra_;
  std::unique_ptr<NetTopology> net_;
  std::unique_ptr<AgentGroup> group_;
  std::unique_ptr<RunningProgram> tracker_;
  int trackerRuns_ = 0;
  AgentGroup::Member* relay_ = nullptr;
  std::vector<AgentGroup::Member*> agents_;
  // The crowd's addresses (AddCrowdHost); the inside ones are in the
  // relay's site.
  std::vector<std::string> inside_;
  std::vector<std::string> outside_;
};

void RelayedAgentsTest::RunCase(const std::string& protocols, const std::string& transport,
                                bool overTcp) {
  const bool full = getenv("QM_RELAYED_SYNC_FULL") != nullptr;
  const size_t fileSize = full ? size_t{64} << 20 : size_t{4} << 20;
  AddAgents(protocols);
  AgentGroup::Member& a = *agents_[0];
  AgentGroup::Member& b = *agents_[1];
  const std::string pcap = net_->Work() / "relay.pcap";
  auto capture = std::make_unique<PacketCapture>(net_->In("R", {}), "eth0", pcap,
                                                 net_->Work() / "relay.tcpdump");
  ASSERT_TRUE(capture->Listening());
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    return net_->Run("R", {"ss", "-tlnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
           std::string::npos;
  })) << Logs();
  const std::string fileName = "relayed-payload-7c1e.bin";
  ASSERT_TRUE(RelayedWriteFile(a.folder + "/" + fileName, fileSize, 1));
  // An agent uses the relay for a peer once a tracker answer names that
  // peer, and asks the tracker again only minutes later: A, which heard of
  // nobody, starts again once B has heard of it, so that each is told of
  // the other whatever order their first requests took.
  ASSERT_TRUE(group_->Start(a)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(a, "]: Got list of ")) << Logs();
  ASSERT_TRUE(group_->Start(b)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(b, "]: Got list of 1 peers")) << Logs();
  ASSERT_EQ(group_->Stop(a), 0) << Logs();
  ASSERT_TRUE(group_->Start(a)) << Logs();
  ASSERT_TRUE(WaitFor([&] { return a.OwnId().size() == 40 && b.OwnId().size() == 40; })) << Logs();

  // Each finds the other through the relay.
  for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    EXPECT_TRUE(group_->WaitForLog(*self, "Found peer " + other->OwnId(), std::chrono::seconds(90)))
        << Logs();
    EXPECT_NE(self->FoundAt(other->OwnId(), transport), "") << self->name << "\n" << Logs();
  }
  const std::string relayLog = relay_->Log();
  for (const AgentGroup::Member* member : {&a, &b}) {
    const std::regex registered(
        "RelayServer: RS registered RC=0x[0-9a-f]+ as " + member->OwnId().substr(36, 4) + " from " +
        net_->Address(member->name) + "(:[0-9]+)?/" + (overTcp ? "TCP" : "uTP3"));
    EXPECT_TRUE(std::regex_search(relayLog, registered)) << member->name << "\n" << relayLog;
  }
  EXPECT_TRUE(std::regex_search(
      relayLog, std::regex("RelayServer: RC=0x[0-9a-f]+ < socket=0x[0-9a-f]+ > RC=0x[0-9a-f]+")))
      << relayLog;
  EXPECT_TRUE(Synced(std::chrono::seconds(full ? 600 : 180))) << Logs();
  std::printf("%s: %zu bytes synced through the relay\n", transport.c_str(), fileSize);
  // The direct way was tried and dropped.
  const uint64_t dropped =
      net_->Counter("A", "from_b").packets + net_->Counter("B", "from_a").packets;
  std::printf("direct packets dropped: %llu\n", static_cast<unsigned long long>(dropped));

  // The relay dies; both lose their link, and once it is back the next
  // file syncs through it.
  ASSERT_TRUE(group_->Kill(*relay_));
  for (AgentGroup::Member* member : {&a, &b}) {
    EXPECT_TRUE(group_->WaitForLog(*member,
                                   "Relay: Connection to the relay[" + net_->Address("R") + ":" +
                                       std::to_string(kRelayPort) + "] has been lost (",
                                   std::chrono::seconds(90)))
        << member->name << "\n"
        << Logs();
  }
  ASSERT_TRUE(RelayedWriteFile(a.folder + "/after-restart.bin", fileSize / 4, 2));
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  EXPECT_TRUE(Synced(std::chrono::seconds(full ? 600 : 240))) << Logs();
  capture->Stop();

  // Nothing the relay saw is readable: no canary, no file name, no secret.
  const std::string captured = ReadFileText(pcap);
  EXPECT_GT(captured.size(), fileSize);
  EXPECT_EQ(captured.find(kCanary), std::string::npos);
  EXPECT_EQ(captured.find(fileName), std::string::npos);
  EXPECT_EQ(captured.find("after-restart"), std::string::npos);
  EXPECT_EQ(captured.find(kRelayedSecret), std::string::npos);
  const ByteVector key = CreateSyncSecretFromString(kRelayedSecret)->GetKeyMaterial().Bytes();
  ASSERT_FALSE(key.empty());
  EXPECT_EQ(captured.find(std::string(key.begin(), key.end())), std::string::npos);
  if (overTcp) {
    const ToolResult parsed = RunTool({"python3", SourceDir() + "/tests/support/relay-clients.py",
                                       "tls-only", pcap, std::to_string(kRelayPort)});
    std::printf("%s", parsed.output.c_str());
    EXPECT_EQ(parsed.exitCode, 0) << parsed.output;
    EXPECT_EQ(parsed.output.find("records 0 "), std::string::npos) << parsed.output;
  }
  // The relay only answered.
  const NftCounts opened = net_->Counter("R", "relay_opened");
  EXPECT_TRUE(opened.read);
  EXPECT_EQ(opened.packets, 0u) << "connections the relay's namespace opened";
  // The rule does count one: a connection started from there.
  const ToolResult probe =
      net_->Run("R", {"python3", "-c",
                      "import socket; socket.create_connection(('" + net_->Address("T") + "', " +
                          std::to_string(kTrackerPort) + "), timeout=10).close()"});
  EXPECT_EQ(probe.exitCode, 0);
  EXPECT_EQ(net_->Counter("R", "relay_opened").packets, opened.packets + 1);
  EXPECT_EQ(group_->Stop(a), 0);
  EXPECT_EQ(group_->Stop(b), 0);
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

TEST_F(RelayedAgentsTest, AgentsRelayedOverTcpSyncAndTheRelaySeesOnlyTls) {
  RunCase("tcp;proxy", "PROXY", true);
}

TEST_F(RelayedAgentsTest, AgentsRelayedOverUtp3SyncThroughTheRelay) {
  RunCase("utp3;proxy_utp3", "PROXY_UTP3", false);
}

// A third party that registers both agents' ids at the relay again and
// again (a fresh link every 2 s, all kept open) and answers nothing takes
// none of their connections: a file written while A was stopped reaches B after A's start
// within a few seconds of the time the same took without it.
TEST_F(RelayedAgentsTest, ASilentRegistrantOfBothIdsKeepsNoConnectionFromTheirAgents) {
  AddAgents("tcp;proxy");
  AgentGroup::Member& a = *agents_[0];
  AgentGroup::Member& b = *agents_[1];
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    return net_->Run("R", {"ss", "-tlnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
           std::string::npos;
  })) << Logs();
  ASSERT_TRUE(group_->Start(a)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(a, "]: Got list of ")) << Logs();
  ASSERT_TRUE(group_->Start(b)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(b, "]: Got list of 1 peers")) << Logs();
  ASSERT_EQ(group_->Stop(a), 0) << Logs();
  ASSERT_TRUE(WaitFor([&] { return a.OwnId().size() == 40 && b.OwnId().size() == 40; })) << Logs();
  const std::string idA = a.OwnId();
  const std::string idB = b.OwnId();

  // The time from A's start to B holding the file A was given while
  // stopped.
  const auto restartAndTime = [&](const std::string& name, uint32_t seed) {
    EXPECT_TRUE(RelayedWriteFile(a.folder + "/" + name, size_t{256} << 10, seed));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(group_->Start(a)) << Logs();
    const bool synced = Synced(std::chrono::seconds(100));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_TRUE(synced) << name << "\n" << Logs();
    return seconds;
  };
  const double baseline = restartAndTime("baseline.bin", 1);
  ASSERT_EQ(group_->Stop(a), 0) << Logs();

  // A squatter of each id where the other agent may be joined to it: A's
  // id from A's own host (the relay's site), B's from the tracker's host
  // (outside it), each for longer than the whole wait.
  const auto squat = [&](const std::string& host, const std::string& id) {
    return std::make_unique<RunningProgram>(
        net_->In(host, {"python3", SourceDir() + "/tests/support/relay-clients.py", "squat",
                        net_->Address("R"), std::to_string(kRelayPort), "100", id}),
        net_->Work().Path(), net_->Work() / ("squatter-" + host + ".out"));
  };
  const std::unique_ptr<RunningProgram> squatters[] = {squat("A", idA), squat("T", idB)};
  for (const char* host : {"A", "T"}) {
    ASSERT_TRUE(WaitFor([&] {
      return net_->Run("R",
                       {"ss", "-tnH", "src", net_->Address("R") + ":" + std::to_string(kRelayPort),
                        "dst", net_->Address(host)})
                 .output.find("ESTAB") != std::string::npos;
    })) << host
        << "\n"
        << Logs();
  }
  // Its links registered before A's own: the first ones are older.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double squatted = restartAndTime("squatted.bin", 2);
  std::printf("relayed sync after a start: %.1f s alone, %.1f s beside the squatter\n", baseline,
              squatted);
  EXPECT_LT(squatted, baseline + 15) << Logs();
  // The squatters did hold both ids meanwhile.
  for (const auto& [id, host] : {std::pair{idA, "A"}, std::pair{idB, "T"}}) {
    const std::regex registered("RelayServer: RS registered RC=0x[0-9a-f]+ as " + id.substr(36, 4) +
                                " from " + net_->Address(host));
    EXPECT_TRUE(std::regex_search(relay_->Log(), registered)) << id << "\n" << relay_->Log();
  }
  for (const auto& squatter : squatters) squatter->Stop();
  EXPECT_EQ(group_->Stop(a), 0);
  EXPECT_EQ(group_->Stop(b), 0);
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

// Peers that left long ago are still listed by the tracker (forged
// requests in their names, from the tracker's own host, that name only the
// share), ahead of both agents (their ids sort first), with the peers limit
// as it comes: each agent checks them through the relay, which holds each
// check until it times out. The first ones listed took every place in the
// table at each reply, and held the relay's checks; the agents meet through
// the relay within a bound of the time they take alone.
void RelayedAgentsTest::MeetBesideDepartedPeers(size_t departed) {
  AddAgents("utp3;proxy_utp3");
  AgentGroup::Member& a = *agents_[0];
  AgentGroup::Member& b = *agents_[1];
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    return net_->Run("R", {"ss", "-ulnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
           std::string::npos;
  })) << Logs();
  ASSERT_TRUE(group_->Start(a)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(a, "]: Got list of ")) << Logs();

  // From A's restart to both having found the other through the relay, or
  // a negative time.
  const auto restartAndMeet = [&](std::chrono::seconds bound) {
    if (group_->Stop(a) != 0 || !group_->Start(a)) return -1.0;
    const auto started = std::chrono::steady_clock::now();
    for (auto [self, other] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const auto left = bound - (std::chrono::steady_clock::now() - started);
      if (!group_->WaitForLog(*self, "Found peer " + other->OwnId(),
                              std::chrono::duration_cast<std::chrono::milliseconds>(left))) {
        return -1.0;
      }
      EXPECT_NE(self->FoundAt(other->OwnId(), "PROXY_UTP3"), "") << self->name << "\n" << Logs();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  ASSERT_TRUE(group_->Start(b)) << Logs();
  ASSERT_TRUE(WaitFor([&] { return a.OwnId().size() == 40 && b.OwnId().size() == 40; })) << Logs();
  const double baseline = restartAndMeet(std::chrono::seconds(60));
  ASSERT_GE(baseline, 0) << Logs();
  ASSERT_EQ(group_->Stop(b), 0) << Logs();

  // The departed peers' requests: A's share, ids below any agent's (the
  // tracker lists them first), no address of their own but the one each
  // came from.
  const std::string trackerOut = ReadFileText(net_->Work() / "tracker.out");
  const std::vector<TrackerRequest> seen = TrackerGetPeersRequests(trackerOut);
  ASSERT_FALSE(seen.empty()) << trackerOut;
  ASSERT_EQ(seen.front().host, net_->Address("A")) << trackerOut;
  const BencEntity* share = seen.front().request.FindKey("share");
  const BencEntity* own = seen.front().request.FindKey("peer");
  ASSERT_TRUE(share != nullptr && share->IsString() && own != nullptr && own->IsString())
      << trackerOut;
  std::vector<std::string> command = {
      "python3", "-c",
      "import socket, struct, sys\n"
      "for hex in sys.argv[3:]:\n"
      "    body = bytes.fromhex(hex)\n"
      "    with socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=10) as s:\n"
      "        s.sendall(struct.pack('>I', len(body)) + body)\n"
      "        s.recv(4)\n",
      net_->Address("T"), std::to_string(kTrackerPort)};
  for (size_t i = 0; i < departed; ++i) {
    std::string departedId(PeerID::kSize, '\0');
    departedId.front() = static_cast<char>(PeerID::kKindAgent);
    departedId.back() = static_cast<char>(1 + i);
    const std::string departedHex = LowerHex(ByteVector(departedId.data(), departedId.size()));
    BencEntity forged(BENC_DICT);
    forged.AsDict().InsertString("m", "get_peers");
    forged.AsDict().InsertString(
        "peer", own->GetString().size() == PeerID::kSize ? departedId : departedHex);
    forged.AsDict().InsertString("share", share->GetString());
    forged.AsDict().InsertInt("pv", 2);
    command.push_back(LowerHex(Bencoding::Serialize(forged)));
  }
  const ToolResult sent = net_->Run("T", command);
  ASSERT_EQ(sent.exitCode, 0) << sent.output;

  // Each is told of the other and of the departed ones.
  const std::string listed = "]: Got list of " + std::to_string(departed + 1) + " peers";
  ASSERT_TRUE(group_->Start(b)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(b, listed)) << Logs();
  const std::chrono::seconds bound(30 + 3 * static_cast<int>(baseline));
  const double beside = restartAndMeet(bound);
  std::printf(
      "met through the relay %.1f s after A's restart beside %zu departed peers (alone: "
      "%.1f s; bound %lld s)\n",
      beside, departed, baseline, static_cast<long long>(bound.count()));
  EXPECT_GE(beside, 0) << Logs();
  ASSERT_TRUE(group_->WaitForLog(a, listed)) << Logs();
  // The departed peers are checked through the relay. The line of a peer
  // never met shares one a second with the others' checks, so the one a
  // departed peer's first check gave may have gone into the next line's
  // count: it names itself at a recheck (every 10 s, 31 times).
  for (const AgentGroup::Member* member : {&a, &b}) {
    const std::regex checked(
        "\\[00[0-9A-F]{2}\\] \\(a:[0-9]+\\): checking "
        "tunnel\\[0x[0-9a-f]+\\] connection to " +
        net_->Address("R") + ":" + std::to_string(kRelayPort) + "/PROXY_UTP3");
    EXPECT_TRUE(WaitFor([&] { return std::regex_search(member->Log(), checked); },
                        std::chrono::seconds(90), std::chrono::milliseconds(500)))
        << member->name << "\n"
        << Logs();
  }
  EXPECT_EQ(group_->Stop(a), 0);
  EXPECT_EQ(group_->Stop(b), 0);
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

TEST_F(RelayedAgentsTest, ADepartedPeerTheTrackerStillListsKeepsNoRelayedPairApart) {
  MeetBesideDepartedPeers(1);
}

TEST_F(RelayedAgentsTest, AHundredDepartedPeersTheTrackerStillListsKeepNoRelayedPairApart) {
  MeetBesideDepartedPeers(100);
}

// The same through a relay only, the tracker answering every request with
// a hundred made-up ids listed before the share's announcers: with no
// address (only the relay reaches them, and each check there waits for its
// time-out) and at the tracker's own address. Every peer behind the relay
// comes due there at once, more than the relay's rate starts in a second:
// the turns they were held back from were forgotten before they asked
// again, and the first in the table's order (the ids') took the places each
// time, the pair's never. A starts alone and learns the list, B starts, A
// stops for 6 s and starts again: B holds A's file within 30 s, beside a
// row with nothing listed.
TEST_F(RelayedAgentsTest, AHundredListedIdsBehindTheRelayOnlyKeepNoRelayedPairApart) {
  AddAgents("proxy", "", false);
  AgentGroup::Member& a = *agents_[0];
  AgentGroup::Member& b = *agents_[1];
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    return net_->Run("R", {"ss", "-tlnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
           std::string::npos;
  })) << Logs();
  struct Row {
    const char* name;
    size_t listed;
    std::vector<std::string> tracker;
  };
  const Row rows[] = {
      {"nothing listed", 0, {}},
      {"100 ids at the tracker's address",
       100,
       {"--many-peers", "100", "--real-at", "100", "--made-up-at", "tracker"}},
      {"100 ids without an address",
       100,
       {"--many-peers", "100", "--real-at", "100", "--made-up-at", "none"}},
  };
  const auto gotList = [](size_t peers) {
    return "]: Got list of " + std::to_string(peers) + " peers";
  };
  const std::chrono::seconds bound(30);
  double baseline = -1;
  uint32_t seed = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RestartTracker(row.tracker);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(group_->Start(a)) << Logs();
    ASSERT_TRUE(group_->WaitForLog(a, gotList(row.listed))) << Logs();
    ASSERT_TRUE(group_->Start(b)) << Logs();
    ASSERT_TRUE(group_->WaitForLog(b, gotList(row.listed + 1))) << Logs();
    ASSERT_EQ(group_->Stop(a), 0) << Logs();
    const std::string name = "row-" + std::to_string(++seed) + ".bin";
    ASSERT_TRUE(RelayedWriteFile(a.folder + "/" + name, size_t{1} << 20, seed));
    std::this_thread::sleep_for(std::chrono::seconds(6));
    ASSERT_TRUE(group_->Start(a)) << Logs();
    const auto started = std::chrono::steady_clock::now();
    const bool held =
        WaitFor([&] { return AgentGroup::FolderDifference(a.folder, b.folder).empty(); },
                row.tracker.empty() ? std::chrono::seconds(90) : bound);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: B held A's file %.1f s after A's restart%s\n", row.name, seconds,
                held ? "" : " (not yet: given up)");
    if (row.tracker.empty()) {
      ASSERT_TRUE(held) << Logs();
      baseline = seconds;
    } else {
      EXPECT_TRUE(held) << "baseline " << baseline << " s\n" << Logs();
      // A was told of them all again, and checks made-up ones through the
      // relay. The lines of peers never met share one a second, each with
      // the count of those it stood for: the checks are what they add up to
      // (rechecks come every 10 s).
      EXPECT_TRUE(group_->WaitForLog(a, gotList(row.listed + 1))) << Logs();
      const std::regex checked(
          "\\[[0-9A-F]{4}\\] \\(a:[0-9]+\\): checking "
          "tunnel\\[0x[0-9a-f]+\\] connection to " +
          net_->Address("R") + ":" + std::to_string(kRelayPort) +
          "/PROXY[A-Z0-9_]*(?: \\(([0-9]+) since the last such line\\))?");
      const auto checks = [&] {
        const std::string log = a.Log();
        long total = 0;
        for (auto it = std::sregex_iterator(log.begin(), log.end(), checked);
             it != std::sregex_iterator(); ++it) {
          total += (*it)[1].matched ? std::stol((*it)[1].str()) : 1;
        }
        return total;
      };
      EXPECT_TRUE(WaitFor([&] { return checks() > 1; }, std::chrono::seconds(60),
                          std::chrono::milliseconds(500)))
          << a.Log();
      std::printf("%s: A started %ld checks through the relay\n", row.name, checks());
      // The made-up ids took one host's share of the table and no place
      // from another: none gave way, the pair's least of all.
      for (const AgentGroup::Member* member : {&a, &b}) {
        const std::string own = member->Log();
        EXPECT_EQ(own.find("which held the most peers without a tunnel, gave way"),
                  std::string::npos)
            << member->name << "\n"
            << LinesWith(own, "gave way");
      }
    }
    ASSERT_EQ(group_->Stop(a), 0) << Logs();
    ASSERT_EQ(group_->Stop(b), 0) << Logs();
  }
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

void RelayedAgentsTest::PairBesideACrowd(const std::string& mode, int count,
                                         std::chrono::seconds limit, double* baseline,
                                         double* crowded) {
  AddCrowdHost();
  AddAgents("tcp;proxy");
  IntroduceAndStop();
  if (HasFatalFailure()) return;
  *baseline = StartPairAndTime("baseline.bin", 1, std::chrono::seconds(100));
  ASSERT_GE(*baseline, 0) << Logs();
  ASSERT_EQ(group_->Stop(*agents_[0]), 0) << Logs();
  ASSERT_EQ(group_->Stop(*agents_[1]), 0) << Logs();

  const int held = static_cast<int>(limit.count()) + 60;
  std::unique_ptr<RunningProgram> crowd = CrowdBothIds(mode, count, held);
  ASSERT_NE(crowd, nullptr);
  *crowded = StartPairAndTime("crowded.bin", 2, limit);
  const bool crowdHeld = crowd->IsRunning();
  crowd->Stop();
  const std::string crowdOutput = RelayLinksOutput("crowd");
  std::printf(
      "relayed sync after a start: %.1f s alone, %.1f s beside %d %s registrants of each "
      "id (%s)\n",
      *baseline, *crowded, count, mode.c_str(), crowdOutput.c_str());
  // The crowd was there all along: it proves something.
  EXPECT_TRUE(crowdHeld) << crowdOutput;
  EXPECT_NE(crowdOutput.find("crowd links " + std::to_string(2 * count) + " "), std::string::npos)
      << crowdOutput;
  EXPECT_EQ(group_->Stop(*agents_[0]), 0);
  EXPECT_EQ(group_->Stop(*agents_[1]), 0);
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

// Three hundred links from five addresses register each agent's id before
// the agent's own, keep their place and answer no CONNECT: each CONNECT tried on one of them
// cost the requester a whole try (its time-out, then its next check), and
// its failure records of at most 256 links started anew before it reached
// the 301st, its agent's. The pair syncs within seconds of what it takes
// alone.
TEST_F(RelayedAgentsTest, ThreeHundredSilentRegistrantsOfEachIdAheadKeepNoPairApart) {
  double baseline = -1;
  double crowded = -1;
  PairBesideACrowd("silent", 300, std::chrono::seconds(90), &baseline, &crowded);
  if (HasFatalFailure()) return;
  ASSERT_GE(crowded, 0) << "no sync within 90 s beside the crowd\n" << Logs();
  EXPECT_LT(crowded, baseline + 20) << Logs();
}

// Registrants that answer every CONNECT with ACCEPT and then nothing: no
// rule without a proof of the id can tell them from the agent, so each
// costs a requester a try (its handshake's time-out). What they cost the
// pair is measured, not asserted: QM_RELAY_ACCEPTING_CROWD=<count> runs
// it, waiting up to QM_RELAY_ACCEPTING_WAIT seconds (240) for the sync.
TEST_F(RelayedAgentsTest, AcceptingRegistrantsOfEachIdAheadMeasured) {
  const char* count = getenv("QM_RELAY_ACCEPTING_CROWD");
  if (count == nullptr) GTEST_SKIP() << "a measurement: QM_RELAY_ACCEPTING_CROWD=<count> runs it";
  const char* wait = getenv("QM_RELAY_ACCEPTING_WAIT");
  double baseline = -1;
  double crowded = -1;
  PairBesideACrowd("accept", std::atoi(count),
                   std::chrono::seconds(wait != nullptr ? std::atoi(wait) : 240), &baseline,
                   &crowded);
}

// Hundreds of requesting links from five addresses keep CONNECTs to an id
// that three hundred silent links registered, given up and sent again:
// what the relay keeps for them (joints, failure records, offers to the
// id's links) stays within a fixed figure.
TEST_F(RelayedAgentsTest, HundredsOfRequestersOfACrowdedIdLeaveTheRelaysMemoryBounded) {
  const std::string asan = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  AddCrowdHost();
  AddAgents("tcp;proxy");
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    return net_->Run("R", {"ss", "-tlnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
           std::string::npos;
  })) << Logs();
  const std::string pid = std::to_string(relay_->program->GetPid());
  const std::string target = "20" + std::string(36, 'c') + "01";
  std::string inside;
  for (const std::string& address : inside_) inside += (inside.empty() ? "" : ",") + address;
  std::unique_ptr<RunningProgram> crowd =
      RelayLinks("crowd", {"crowd", net_->Address("R"), std::to_string(kRelayPort), "200", "silent",
                           "300", target + "@" + inside});
  ASSERT_TRUE(
      WaitFor([&] { return RelayLinksOutput("crowd").find("ready links ") != std::string::npos; },
              std::chrono::seconds(90)))
      << RelayLinksOutput("crowd") << "\n"
      << relay_->Log();
  const int64_t crowdedKiB = ResidentMemoryKiB(pid);

  // 60 links from each outside address, in three shapes: 16 CONNECTs each
  // kept waiting and given up after 0.2 s, so that each requester goes
  // through the id's links again and again; 64 each held for 10 s, an
  // agent's connect time-out; and 64 each held for the whole 30 s, so that
  // each waits on as many of the id's links as the relay offers it to.
  const int seconds = 30;
  const std::pair<const char*, const char*> shapes[] = {{"16", "0.2"}, {"64", "10"}, {"64", "60"}};
  for (const auto& [window, giveUp] : shapes) {
    const std::string name = std::string("requesters-") + window + "-" + giveUp;
    std::vector<std::string> arguments = {"requesters",
                                          net_->Address("R"),
                                          std::to_string(kRelayPort),
                                          std::to_string(seconds),
                                          target,
                                          "60",
                                          window,
                                          giveUp};
    arguments.insert(arguments.end(), outside_.begin(), outside_.end());
    std::unique_ptr<RunningProgram> requesters = RelayLinks(name, arguments);
    int64_t peakKiB = crowdedKiB;
    ASSERT_TRUE(WaitFor(
        [&] {
          peakKiB = std::max(peakKiB, ResidentMemoryKiB(pid));
          return !requesters->IsRunning();
        },
        std::chrono::seconds(seconds + 90), std::chrono::milliseconds(100)))
        << RelayLinksOutput(name);
    const std::string requested = RelayLinksOutput(name);
    std::printf(
        "relay resident: %lld KiB beside the crowd, peak %lld KiB with requesters of "
        "%s CONNECTs given up after %s s (%s)\n",
        static_cast<long long>(crowdedKiB), static_cast<long long>(peakKiB), window, giveUp,
        requested.c_str());
    // Every requester was there and kept trying.
    EXPECT_NE(requested.find("links 300 "), std::string::npos) << requested;
    EXPECT_LT(peakKiB - crowdedKiB, 160 * 1024) << requested;
  }
  const bool crowdHeld = crowd->IsRunning();
  crowd->Stop();
  std::printf("%s", RelayLinksOutput("crowd").c_str());
  ASSERT_TRUE(relay_->program->IsRunning()) << Logs();
  EXPECT_TRUE(crowdHeld) << RelayLinksOutput("crowd");
  const std::string log = relay_->Log();
  EXPECT_EQ(log.find("Too many open files"), std::string::npos);
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

// 1,280 requesting links, 64 from each of 20 outside addresses, each keep
// 1,024 CONNECTs to an id that 300 silent links registered and send each
// refused one again at once, so that the relay writes refusals as fast as
// it reads: a link's output queue, not the waiting CONNECTs (bounded in
// count), is what grows unless its blocks follow its backlog. The relay
// stays within a fixed figure above what it held beside the crowd alone,
// however many refusals it wrote, and a relayed pair still syncs beside it.
TEST_F(RelayedAgentsTest,
       ThousandsOfLinksRequestingAThousandConnectsEachLeaveTheRelaysMemoryBounded) {
  const std::string asan = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  constexpr int kSources = 20;
  constexpr int kLinks = 64;
  AddCrowdHost(kSources);
  AddAgents("tcp;proxy");
  IntroduceAndStop();
  if (HasFatalFailure()) return;
  const std::string pid = std::to_string(relay_->program->GetPid());
  const std::string target = "20" + std::string(36, 'c') + "01";
  std::string inside;
  for (const std::string& address : inside_) inside += (inside.empty() ? "" : ",") + address;
  std::unique_ptr<RunningProgram> crowd =
      RelayLinks("crowd", {"crowd", net_->Address("R"), std::to_string(kRelayPort), "400", "silent",
                           "300", target + "@" + inside});
  ASSERT_TRUE(
      WaitFor([&] { return RelayLinksOutput("crowd").find("ready links ") != std::string::npos; },
              std::chrono::seconds(90)))
      << RelayLinksOutput("crowd") << "\n"
      << relay_->Log();
  const int64_t crowdedKiB = ResidentMemoryKiB(pid);

  std::vector<std::string> arguments = {"requesters",
                                        net_->Address("R"),
                                        std::to_string(kRelayPort),
                                        "300",
                                        target,
                                        std::to_string(kLinks),
                                        "1024",
                                        "300"};
  arguments.insert(arguments.end(), outside_.begin(), outside_.end());
  std::unique_ptr<RunningProgram> requesters = RelayLinks("requesters", arguments);
  int64_t peakKiB = crowdedKiB;
  const auto sample = [&] { peakKiB = std::max(peakKiB, ResidentMemoryKiB(pid)); };
  ASSERT_TRUE(WaitFor(
      [&] {
        sample();
        return RelayLinksOutput("requesters").find("ready") != std::string::npos ||
               !requesters->IsRunning();
      },
      std::chrono::seconds(180), std::chrono::milliseconds(100)))
      << RelayLinksOutput("requesters");
  // The refusals the run must have written (a quarter of a mebibyte to
  // each link) are written and sent again before the pair comes: a pair
  // that joins at once would otherwise end the run before them.
  const int64_t refusalsWanted = int64_t{kSources} * kLinks * 8192;
  const auto refusalsSoFar = [&] {
    const std::string output = RelayLinksOutput("requesters");
    int64_t most = 0;
    const std::regex line(R"(refusals (\d+))");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), line);
         it != std::sregex_iterator(); ++it) {
      most = std::max<int64_t>(most, std::stoll((*it)[1].str()));
    }
    return most;
  };
  WaitFor(
      [&] {
        sample();
        return refusalsSoFar() >= refusalsWanted || !requesters->IsRunning();
      },
      std::chrono::seconds(200), std::chrono::milliseconds(100));
  AgentGroup::Member& a = *agents_[0];
  EXPECT_TRUE(RelayedWriteFile(a.folder + "/beside.bin", size_t{256} << 10, 3));
  EXPECT_TRUE(group_->Start(a)) << Logs();
  EXPECT_TRUE(group_->Start(*agents_[1])) << Logs();
  const bool synced = WaitFor(
      [&] {
        sample();
        return AgentGroup::FolderDifference(a.folder, agents_[1]->folder).empty();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(200));
  const bool requestersHeld = requesters->IsRunning();
  requesters->Stop();
  crowd->Stop();
  const std::string requested = RelayLinksOutput("requesters");
  std::printf(
      "relay resident: %lld KiB beside the crowd, peak %lld KiB with %d requesting links "
      "(%s)\n",
      static_cast<long long>(crowdedKiB), static_cast<long long>(peakKiB), kSources * kLinks,
      requested.c_str());
  EXPECT_TRUE(synced) << "the relayed pair did not sync beside the requesters\n" << Logs();
  EXPECT_TRUE(requestersHeld) << "the requesters were gone before the pair synced: it proves "
                                 "nothing";
  // Every link kept its requests to the end, or was ended by the relay: an
  // address whose CONNECTs wait unread at the silent crowd is read no
  // further, and a link held past the idle time-out is closed.
  std::smatch kept;
  ASSERT_TRUE(std::regex_search(requested, kept,
                                std::regex(R"(links (\d+) .*closed-by-relay (\d+) send-failed 0)")))
      << requested;
  EXPECT_EQ(std::stoll(kept[1].str()) + std::stoll(kept[2].str()), int64_t{kSources} * kLinks)
      << requested;
  // At least 8,192 refusals a link (a quarter of a mebibyte written to
  // each), or the run proves nothing of what a link's queue keeps.
  std::smatch closes;
  ASSERT_TRUE(std::regex_search(requested, closes, std::regex(R"(closes-received (\d+))")))
      << requested;
  EXPECT_GE(std::stoll(closes[1].str()), refusalsWanted) << requested;
  // The links' own buffers and bursts and the waiting CONNECTs, with room
  // to spare; blocks held at their peak would cost a mebibyte a link.
  EXPECT_LT(peakKiB - crowdedKiB, 384 * 1024) << requested;
  ASSERT_TRUE(relay_->program->IsRunning()) << Logs();
  EXPECT_EQ(group_->Stop(a), 0);
  EXPECT_EQ(group_->Stop(*agents_[1]), 0);
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

// A flooder from 120 addresses, each in a /24 of its own: two registrants
// that never read and a requester that reads everything and sends CONNECT
// and CLOSE pairs towards them as fast as the relay takes them, for 25 s.
// What every address makes the relay keep is bounded by one total over all
// of them, not only a bound each: the relay stays within 128 MiB of what it
// held just before the flood, and a pair from two other addresses that
// comes 12 s in still registers, meets and passes a mebibyte. The
// registrants keep a small receive window, so that what waits for them
// waits at the relay and not in its socket buffers. A sanitized relay takes
// the pairs about five times slower than a release build, whose flood
// passes the old bounds sooner: QM_RELAY_FLOOD_AGENT=<agent program> plays
// it against another build of the agent.
TEST_F(RelayedAgentsTest, AFlooderFromHundredsOfAddressesLeavesTheRelayWithinATotal) {
  const std::string asan = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", asan.c_str());
  constexpr int kSources = 120;
  constexpr int kFloodSeconds = 25;
  constexpr int kPairAfterSeconds = 12;
  // A public relay joins agents that are both outside its site.
  relayExtra_ = R"(, "proxy_server_allow_wan_tunnels": true)";
  AddAgents("tcp;proxy");
  // The program in place of the built one, with the same arguments and pid.
  if (getenv("QM_RELAY_FLOOD_AGENT") != nullptr)
    relay_->launcher = {"sh", "-c", "shift; exec \"$QM_RELAY_FLOOD_AGENT\" \"$@\"", "sh"};
  ASSERT_TRUE(group_->Start(*relay_)) << Logs();
  ASSERT_TRUE(WaitFor([&] {
    return net_->Run("R", {"ss", "-tlnH"}).output.find(":" + std::to_string(kRelayPort) + " ") !=
           std::string::npos;
  })) << Logs();
  const std::string pid = std::to_string(relay_->program->GetPid());
  std::vector<std::string> arguments = {"python3",
                                        SourceDir() + "/tests/support/relay-links.py",
                                        "flood",
                                        "127.0.0.1",
                                        std::to_string(kRelayPort),
                                        std::to_string(kFloodSeconds)};
  for (int i = 0; i < kSources; ++i) arguments.push_back("127.1." + std::to_string(i) + ".1");
  const int64_t baselineKiB = ResidentMemoryKiB(pid);
  RunningProgram flooder(net_->In("R", arguments), net_->Work().Path(), net_->Work() / "flood.out");
  int64_t peakKiB = baselineKiB;
  const auto sample = [&] { peakKiB = std::max(peakKiB, ResidentMemoryKiB(pid)); };
  ASSERT_TRUE(WaitFor(
      [&] {
        sample();
        return ReadFileText(net_->Work() / "flood.out").find("ready ") != std::string::npos ||
               !flooder.IsRunning();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(100)))
      << ReadFileText(net_->Work() / "flood.out");
  ASSERT_TRUE(flooder.IsRunning()) << ReadFileText(net_->Work() / "flood.out");
  const auto flooding = std::chrono::steady_clock::now();
  WaitFor(
      [&] {
        sample();
        return std::chrono::steady_clock::now() - flooding >=
                   std::chrono::seconds(kPairAfterSeconds) ||
               !flooder.IsRunning();
      },
      std::chrono::seconds(kPairAfterSeconds + 5), std::chrono::milliseconds(100));
  const bool floodingAtPair = flooder.IsRunning();
  RunningProgram pair(net_->In("R", {"python3", SourceDir() + "/tests/support/relay-links.py",
                                     "pair", "127.0.0.1", std::to_string(kRelayPort),
                                     std::to_string(1 << 20), "127.200.0.1", "127.201.0.1"}),
                      net_->Work().Path(), net_->Work() / "pair.out");
  ASSERT_TRUE(WaitFor(
      [&] {
        sample();
        return !pair.IsRunning();
      },
      std::chrono::seconds(90), std::chrono::milliseconds(100)));
  const std::string paired = ReadFileText(net_->Work() / "pair.out");
  ASSERT_TRUE(WaitFor(
      [&] {
        sample();
        return !flooder.IsRunning();
      },
      std::chrono::seconds(kFloodSeconds + 90), std::chrono::milliseconds(100)));
  const std::string flooded = ReadFileText(net_->Work() / "flood.out");
  std::printf("relay resident: %lld KiB before the flood, peak %lld KiB (+%lld KiB); pair: %s; %s",
              static_cast<long long>(baselineKiB), static_cast<long long>(peakKiB),
              static_cast<long long>(peakKiB - baselineKiB), paired.c_str(), flooded.c_str());
  EXPECT_TRUE(floodingAtPair) << flooded;
  EXPECT_NE(paired.find("passed 1048576 "), std::string::npos) << paired << "\n" << relay_->Log();
  // Every source flooded to the end: a flood the relay cut short proves
  // nothing of what it keeps.
  EXPECT_NE(flooded.find("flood sources 120 "), std::string::npos) << flooded;
  EXPECT_NE(flooded.find(" lost 0"), std::string::npos) << flooded;
  EXPECT_LT(peakKiB - baselineKiB, 128 * 1024) << flooded;
  ASSERT_TRUE(relay_->program->IsRunning()) << Logs();
  EXPECT_EQ(group_->Stop(*relay_), 0);
}

}  // namespace
