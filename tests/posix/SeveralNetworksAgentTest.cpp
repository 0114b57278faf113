// Built agents on several networks: A and B on LAN1, C on LAN2 behind a
// wire of 25 ms each way and 1 % loss, router X joining LAN1, LAN2 and WAN.
// LAN discovery's pings find the peers of a LAN and never leave it.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "posix/SeveralNetworks.h"
#include "support/AgentGroup.h"
#include "support/NetTopology.h"
#include "support/PacketCapture.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kNetworksSecret = kTestFolderSecret;

// The times the member's newest log says it got a LAN ping from the peer
// (id) at its peer port (address "host:port").
int NetworksPingsFrom(const AgentGroup::Member& member, const std::string& address,
                      const std::string& id) {
  const std::string log = member.Log();
  static const std::regex kPing(
      R"(SD\[[0-9A-F]{4}:[0-9A-F]{4}\]: Got ping from peer ([0-9.:]+) \(([0-9A-F]{40})\))");
  int count = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kPing); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1].str() == address && (*it)[2].str() == id) ++count;
  }
  return count;
}

class SeveralNetworksAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
    net_ = std::make_unique<NetTopology>("agents");
    BuildSeveralNetworks(*net_, {"A", "B"}, {});
    ASSERT_TRUE(net_->Ready());
    group_ = std::make_unique<AgentGroup>(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group_->Ready());
    for (const char* name : {"A", "B", "C"}) {
      AgentGroup::Member& member = group_->Add(name, net_->Namespace(name));
      AgentGroup::FolderConfig config;
      config.secret = kNetworksSecret;
      // Lost links show within seconds.
      config.extraTop = R"(, "net_default_timeout": 10)";
      config.tunnelProtocols = "utp3;proxy_utp3";
      config.searchLan = true;
      group_->WriteConfig(member, config);
      members_.push_back(&member);
    }
  }

  std::string PeerAddress(const AgentGroup::Member& member) const {
    return net_->Address(member.name) + ":" + std::to_string(member.port);
  }

  std::string Logs() const {
    std::string logs;
    for (const AgentGroup::Member* member : members_) {
      logs += "--- " + member->name + " ---\n" + member->Log() + "\n";
    }
    return logs;
  }

  // The topology goes after the agents that run in it.
  std::unique_ptr<NetTopology> net_;
  std::unique_ptr<AgentGroup> group_;
  std::vector<AgentGroup::Member*> members_;
};

TEST_F(SeveralNetworksAgentTest, LanPingsFindThePeersOfTheirLanOverUtp3AndStayOnIt) {
  AgentGroup::Member& a = *members_[0];
  AgentGroup::Member& b = *members_[1];
  AgentGroup::Member& c = *members_[2];
  // LAN discovery's datagrams that leave LAN1 pass the router's port on each
  // segment: what LAN1's side sees proves the capture, LAN2's must stay
  // empty.
  const std::string fromLan1 = "src net " + net_->Subnet("lan1") +
                               " and udp dst port 3838 and (dst host 239.192.0.0 or dst host "
                               "255.255.255.255)";
  const std::string lan1Path = net_->Work() / "lan1.pcap";
  const std::string lan2Path = net_->Work() / "lan2.pcap";
  auto lan1Capture = std::make_unique<PacketCapture>(net_->In("lan1", {}), "X", lan1Path,
                                                     net_->Work() / "lan1.tcpdump");
  auto lan2Capture = std::make_unique<PacketCapture>(net_->In("lan2", {}), "X", lan2Path,
                                                     net_->Work() / "lan2.tcpdump");
  ASSERT_TRUE(lan1Capture->Listening());
  ASSERT_TRUE(lan2Capture->Listening());
  // C listens before A and B start their pings.
  ASSERT_TRUE(group_->Start(c)) << Logs();
  ASSERT_TRUE(group_->WaitForLog(
      c, "Joining to the multicast group 239.192.0.0:3838 on interface " + net_->Address("C")))
      << Logs();
  ASSERT_TRUE(group_->Start(a)) << Logs();
  ASSERT_TRUE(group_->Start(b)) << Logs();
  ASSERT_TRUE(WaitFor([&] { return a.OwnId().size() == 40 && b.OwnId().size() == 40; })) << Logs();
  EXPECT_TRUE(WaitFor(
      [&] {
        return NetworksPingsFrom(a, PeerAddress(b), b.OwnId()) > 0 &&
               NetworksPingsFrom(b, PeerAddress(a), a.OwnId()) > 0;
      },
      std::chrono::seconds(45)))
      << Logs();
  // The pings' addresses are tried: each finds the other over uTP3.
  EXPECT_TRUE(WaitFor(
      [&] {
        return !a.FoundAt(b.OwnId(), "uTP3").empty() && !b.FoundAt(a.OwnId(), "uTP3").empty();
      },
      std::chrono::seconds(45)))
      << Logs();
  std::printf("A found B at %s, B found A at %s\n", a.FoundAt(b.OwnId(), "uTP3").c_str(),
              b.FoundAt(a.OwnId(), "uTP3").c_str());
  // An agent pings in each of the first seconds of its network: once LAN1
  // has seen them all, so has the router.
  const auto multicastFrom = [&](const std::string& host) {
    return PacketCapture::Read(lan1Path, "src host " + net_->Address(host) +
                                             " and dst host 239.192.0.0 and udp dst port 3838")
        .size();
  };
  EXPECT_TRUE(WaitFor([&] { return multicastFrom("A") >= 3 && multicastFrom("B") >= 3; },
                      std::chrono::seconds(30)));
  lan1Capture->Stop();
  lan2Capture->Stop();
  EXPECT_EQ(c.Log().find("Got ping from peer"), std::string::npos) << c.Log();
  const std::vector<std::string> seen = PacketCapture::Read(lan1Path, fromLan1);
  EXPECT_FALSE(seen.empty());
  const std::vector<std::string> leaked = PacketCapture::Read(lan2Path, fromLan1);
  std::printf("LAN pings from LAN1 at the router's port on LAN1: %zu, on LAN2: %zu\n", seen.size(),
              leaked.size());
  EXPECT_TRUE(leaked.empty()) << leaked.front();
  // Only uTP3 tunnels: no TCP connection at all without a tracker.
  for (const char* node : {"A", "B", "C"}) {
    EXPECT_EQ(net_->Run(node, {"ss", "-tnH"}).output, "") << node;
  }
}

}  // namespace
