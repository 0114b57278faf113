// A built agent behind a real home-router gateway: router namespace "gw"
// between the LAN 192.168.200.0/24 (the agent A at .10, another host at .11)
// and a WAN that exists only between the test's namespaces (a remote host at
// .10 of it), masquerading on its WAN side, forwarding from the WAN only what
// is established or mapped, and running Debian's miniupnpd for NAT-PMP and
// UPnP. What the agent did is read on the gateway's side: its table as upnpc
// lists it, its lease file, the SOAP actions its debug output names, a
// connection from the WAN side, and the port the test tracker is told. (The
// agent's own port-mapping lines have the log bit that every load of the
// debug options clears, so its log does not show them.)

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/HexBytes.h"
#include "support/NetTopology.h"
#include "support/PythonBencode.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kGatewaySecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
constexpr const char* kGatewayAgent = "192.168.200.10";
constexpr const char* kGatewayOther = "192.168.200.11";
constexpr const char* kGatewayTrackerPort = "3000";

// What the gateway is: its WAN network's first three octets (the router
// takes .1) and the protocols it serves.
struct GatewayKind {
  std::string wan;
  bool natPmp = false;
  bool upnp = false;
};

// The packaged nft script does not build a working table: the chains
// miniupnpd fills (its defaults, in table inet filter), reached from hook
// chains. From the WAN only what is established or mapped passes.
constexpr const char* kGatewayRules = R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "s0" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "s1" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";

class GatewayAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
  }
  ~GatewayAgentTest() override {
    // The agent first (it may still remove its mappings), the gateway and
    // the tracker next, the namespaces last.
    group_.reset();
    if (tracker_) tracker_->Stop();
    if (gateway_) gateway_->Stop();
  }

  // The namespaces, the firewall and miniupnpd, then the agent's group.
  void StartGateway(const GatewayKind& kind) {
    kind_ = kind;
    net_ = std::make_unique<NetTopology>("gw");
    net_->AddSegment("lan", "192.168.200");
    net_->AddSegment("wan", kind.wan);
    net_->AddHost("A", "lan");
    net_->AddHost("other", "lan");
    net_->AddHost("remote", "wan");
    // Its ports: s0 on the LAN, s1 on the WAN.
    net_->AddRouter("gw", {"lan", "wan"});
    ASSERT_TRUE(net_->Ready());
    ASSERT_EQ(net_->Address("A"), kGatewayAgent);
    const TempFolder& work = net_->Work();
    const std::string rules = work.Write("gateway.nft", kGatewayRules);
    const ToolResult loaded = net_->Run("gw", {"nft", "-f", rules});
    ASSERT_EQ(loaded.exitCode, 0) << loaded.output;
    leases_ = work.Write("upnp.leases", "");
    const std::string config = work.Write(
        "miniupnpd.conf",
        "ext_ifname=s1\n"
        "listening_ip=s0\nhttp_port=2189\n"
        "enable_natpmp=" + std::string(kind.natPmp ? "yes" : "no") + "\n" +
            "enable_upnp=" + (kind.upnp ? "yes" : "no") + "\n" +
            "secure_mode=yes\nlease_file=" + leases_ + "\n" +
            "ipv6_disable=yes\nsystem_uptime=no\n"
            "minissdpdsocket=" + (work / "minissdpd.sock") + "\n" +
            "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
            "allow 1024-65535 192.168.200.0/24 1024-65535\n"
            "deny 0-65535 0.0.0.0/0 0-65535\n");
    gatewayOutput_ = work / "miniupnpd.out";
    gateway_ = std::make_unique<RunningProgram>(
        net_->In("gw", {"miniupnpd", "-f", config, "-d", "-P", work / "miniupnpd.pid"}),
        work.Path(), gatewayOutput_);
    const std::string ready =
        kind.natPmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port 2189";
    ASSERT_TRUE(WaitFor([&] { return GatewayOutput().find(ready) != std::string::npos; },
                        std::chrono::seconds(30)))
        << GatewayOutput();
    group_ = std::make_unique<AgentGroup>(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group_->Ready());
    agent_ = &group_->Add("A", net_->Namespace("A"));
    ASSERT_EQ(agent_->port, 41000);
  }

  // The agent maps its port; its folder announces itself to the tracker on
  // the WAN side (which runs only when the test starts it).
  void WriteAgentConfig() {
    AgentGroup::FolderConfig config;
    config.secret = kGatewaySecret;
    config.useTracker = true;
    config.extraTop = std::string(R"(, "use_upnp": true, "folder_config": {"trackers": [)") +
                      R"({"addr": ")" + kind_.wan + ".10:" + kGatewayTrackerPort + R"("}]})";
    group_->WriteConfig(*agent_, config);
  }

  std::string GatewayOutput() const { return ReadFileText(gatewayOutput_); }

  // The gateway's table as a LAN host's upnpc lists it.
  std::string Table() const { return net_->Run("other", {"upnpc", "-l"}).output; }
  bool TableHolds(const std::string& entry) const {
    return Table().find(entry) != std::string::npos;
  }
  bool WaitForTable(const std::string& entry) const {
    return WaitFor([&] { return TableHolds(entry); }, std::chrono::seconds(60));
  }

  // The SOAP actions that the agent's address asked for, in order, each
  // followed by "!<code>" when the gateway answered with a UPnP error.
  std::vector<std::string> AgentActions() const {
    std::vector<std::string> actions;
    std::istringstream lines(GatewayOutput());
    static const std::regex kRequest(R"(HTTP REQUEST from ([0-9.]+):)");
    static const std::regex kAction(R"(SOAPAction: [^#]*#([A-Za-z]+))");
    static const std::regex kError(R"(Returning UPnPError ([0-9]+))");
    bool fromAgent = false;
    for (std::string line; std::getline(lines, line);) {
      std::smatch match;
      if (std::regex_search(line, match, kRequest)) {
        fromAgent = match[1].str() == kGatewayAgent;
      } else if (fromAgent && std::regex_search(line, match, kAction)) {
        actions.push_back(match[1].str());
      } else if (fromAgent && !actions.empty() && std::regex_search(line, match, kError)) {
        actions.back() += "!" + match[1].str();
      }
    }
    return actions;
  }
  static std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
  }

  // A TCP connection from the WAN host to the gateway's port was answered.
  bool WanReaches(int port) const {
    return net_->Run("remote", {"nc", "-z", "-w", "5", kind_.wan + ".1", std::to_string(port)})
               .exitCode == 0;
  }

  // The test tracker on the WAN host; the "lp" and "up" of the first request
  // it logs, as python3 decodes it ("lp 41001 up 41000"; "" until one came).
  void StartTracker() {
    trackerOutput_ = net_->Work() / "tracker.out";
    tracker_ = std::make_unique<RunningProgram>(
        net_->In("remote", {QM_TEST_TRACKER_PROGRAM, "--bind", kind_.wan + ".10", "--port",
                            kGatewayTrackerPort}),
        net_->Work().Path(), trackerOutput_);
  }
  std::string TrackerPorts() const {
    std::istringstream lines(ReadFileText(trackerOutput_));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("frame tcp ", 0) != 0) continue;
      const std::string decoded =
          PythonDecodeBencode(HexBytes(line.substr(line.find(' ', 10) + 1)));
      if (decoded.find("'m': 'get_peers'") == std::string::npos) continue;
      static const std::regex kPort(R"('(lp|up)': ([0-9]+))");
      std::string ports;
      for (auto it = std::sregex_iterator(decoded.begin(), decoded.end(), kPort);
           it != std::sregex_iterator(); ++it) {
        ports += (ports.empty() ? "" : " ") + (*it)[1].str() + " " + (*it)[2].str();
      }
      return ports.empty() ? "none" : ports;
    }
    return "";
  }
  std::string WaitForTrackerPorts() const {
    std::string ports;
    WaitFor(
        [&] {
          ports = TrackerPorts();
          return !ports.empty();
        },
        std::chrono::seconds(60));
    return ports;
  }

  std::string Logs() const {
    return "--- agent ---\n" + agent_->Log() + "\n--- gateway ---\n" + GatewayOutput();
  }

  GatewayKind kind_;
  // The topology goes after the programs that run in it.
  std::unique_ptr<NetTopology> net_;
  std::unique_ptr<RunningProgram> gateway_;
  std::unique_ptr<RunningProgram> tracker_;
  std::unique_ptr<AgentGroup> group_;
  AgentGroup::Member* agent_ = nullptr;
  std::string leases_;
  std::string gatewayOutput_;
  std::string trackerOutput_;
};

TEST_F(GatewayAgentTest, NatPmpMapsBothProtocolsThatTheWanSideAndTheTrackerThenReach) {
  ASSERT_NO_FATAL_FAILURE(StartGateway({"11.22.33", true, false}));
  // The external address the agent's NAT-PMP asks for, as natpmpc reads it.
  const ToolResult address = net_->Run("other", {"natpmpc", "-g", "192.168.200.1"});
  EXPECT_NE(address.output.find("Public IP address : 11.22.33.1"), std::string::npos)
      << address.output;
  EXPECT_FALSE(WanReaches(41000)) << "nothing is mapped yet";

  WriteAgentConfig();
  ASSERT_TRUE(group_->Start(*agent_));
  for (const char* lease : {"TCP:41000:192.168.200.10:41000:", "UDP:41000:192.168.200.10:41000:"}) {
    EXPECT_TRUE(WaitFor([&] { return ReadFileText(leases_).find(lease) != std::string::npos; },
                        std::chrono::seconds(60)))
        << lease << "\n" << ReadFileText(leases_) << Logs();
  }
  EXPECT_TRUE(WanReaches(41000)) << Logs();
  // The tracker, started once the ports are mapped, hears of them.
  StartTracker();
  EXPECT_EQ(WaitForTrackerPorts(), "lp 41000 up 41000") << ReadFileText(trackerOutput_);
  // The orderly exit deletes them.
  EXPECT_EQ(group_->Stop(*agent_), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(leases_).find(kGatewayAgent) == std::string::npos; },
                      std::chrono::seconds(10)))
      << ReadFileText(leases_) << Logs();
  EXPECT_FALSE(WanReaches(41000));
}

TEST_F(GatewayAgentTest, UpnpMapsBothProtocolsPassesTheTakenPortAndRemovesItsMappingsOnExit) {
  ASSERT_NO_FATAL_FAILURE(StartGateway({"11.22.33", false, true}));
  WriteAgentConfig();
  const std::string tcp = "'Quorvex Marlund Agent (TCP)'";
  const std::string udp = "'Quorvex Marlund Agent (UDP)'";

  // A fresh table: the agent's port for both protocols.
  ASSERT_TRUE(group_->Start(*agent_));
  EXPECT_TRUE(WaitForTable("TCP 41000->192.168.200.10:41000 " + tcp)) << Table() << Logs();
  EXPECT_TRUE(WaitForTable("UDP 41000->192.168.200.10:41000 " + udp)) << Table() << Logs();
  EXPECT_TRUE(WaitFor([&] { return AgentActions().size() >= 6; }, std::chrono::seconds(30)));
  // Each protocol's enumeration, its add, then the external address.
  EXPECT_EQ(Joined(AgentActions()),
            "GetGenericPortMappingEntry!713 AddPortMapping GetGenericPortMappingEntry "
            "GetGenericPortMappingEntry!713 AddPortMapping GetExternalIPAddress");
  EXPECT_TRUE(WanReaches(41000)) << Logs();
  // The orderly exit deletes both; the gateway that mapped stays the
  // cached one, which the next start asks first.
  EXPECT_EQ(group_->Stop(*agent_), 0);
  EXPECT_NE(ReadFileText(agent_->storage + "/settings.dat")
                .find("16:upnp_cached_host38:http://192.168.200.1:2189/rootDesc.xml"),
            std::string::npos);
  const std::string afterExit = Table();
  EXPECT_EQ(afterExit.find("Quorvex"), std::string::npos) << afterExit << Logs();
  EXPECT_FALSE(WanReaches(41000));

  // Another LAN host takes TCP 41000: the agent, started again, maps TCP on
  // the next port and UDP on its own; the tracker is told the mapped ones.
  const ToolResult taken =
      net_->Run("other", {"upnpc", "-a", kGatewayOther, "41000", "41000", "TCP"});
  ASSERT_TRUE(TableHolds("TCP 41000->192.168.200.11:41000")) << taken.output;
  ASSERT_TRUE(group_->Start(*agent_));
  EXPECT_TRUE(WaitForTable("TCP 41001->192.168.200.10:41000 " + tcp)) << Table() << Logs();
  EXPECT_TRUE(WaitForTable("UDP 41000->192.168.200.10:41000 " + udp)) << Table() << Logs();
  EXPECT_TRUE(WanReaches(41001)) << Logs();
  StartTracker();
  EXPECT_EQ(WaitForTrackerPorts(), "lp 41001 up 41000") << ReadFileText(trackerOutput_);
  EXPECT_EQ(group_->Stop(*agent_), 0);
  const std::string afterSecondExit = Table();
  EXPECT_EQ(afterSecondExit.find("Quorvex"), std::string::npos) << afterSecondExit;
  EXPECT_NE(afterSecondExit.find("TCP 41000->192.168.200.11:41000"), std::string::npos)
      << "the other host's mapping stays: " << afterSecondExit;
}

TEST_F(GatewayAgentTest, AGatewayOnAReservedAddressRefusesTheAddTwiceAndTheChainEnds) {
  // miniupnpd forwards nothing on a documentation address: AddPortMapping
  // fails with 501; the agent deletes the port and adds once more.
  ASSERT_NO_FATAL_FAILURE(StartGateway({"203.0.113", true, true}));
  WriteAgentConfig();
  ASSERT_TRUE(group_->Start(*agent_));
  const auto adds = [&] {
    int count = 0;
    for (const std::string& action : AgentActions()) count += action.rfind("AddPortMapping", 0) == 0;
    return count;
  };
  EXPECT_TRUE(WaitFor([&] { return adds() == 2; }, std::chrono::seconds(60))) << Logs();
  // Nothing was mapped, so the exit deletes nothing: what the gateway heard
  // is the whole chain.
  EXPECT_EQ(group_->Stop(*agent_), 0);
  const std::vector<std::string> actions = AgentActions();
  ASSERT_GE(actions.size(), 4u) << GatewayOutput();
  EXPECT_EQ(Joined(actions),
            "GetGenericPortMappingEntry!713 AddPortMapping!501 DeletePortMapping "
            "AddPortMapping!501");
  EXPECT_EQ(ReadFileText(leases_).find(kGatewayAgent), std::string::npos) << ReadFileText(leases_);
}

}  // namespace
