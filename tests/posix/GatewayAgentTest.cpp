// A built agent (host A) behind a real home-router gateway, RouterGateway's.
// What the agent did is read on the gateway's side: its table as upnpc lists
// it, its lease file, the SOAP actions its debug output names, a connection
// from the WAN side, and the ports the test tracker on the WAN host is told.
// (The agent's own port-mapping lines carry the log bit that every load of the
// debug options clears, so its log never shows them: RealGatewayTest reads
// them in-process.)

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
#include "support/PythonBencode.h"
#include "support/RouterGateway.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kGatewaySecret = kTestFolderSecret;
constexpr const char* kGatewayAgent = "192.168.200.10";
constexpr const char* kGatewayOther = "192.168.200.11";
constexpr const char* kGatewayTrackerPort = "3000";

class GatewayAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
  }
  ~GatewayAgentTest() override {
    // The agent first (it may still remove its mappings), the tracker next,
    // the gateway and its namespaces last.
    group_.reset();
    if (tracker_) tracker_->Stop();
  }

  void StartGateway(const RouterGateway::Kind& kind) {
    gateway_ = std::make_unique<RouterGateway>(kind);
    ASSERT_TRUE(gateway_->Ready());
    ASSERT_EQ(gateway_->Net().Address("A"), kGatewayAgent);
    group_ = std::make_unique<AgentGroup>(QM_AGENT_PROGRAM);
    ASSERT_TRUE(group_->Ready());
    agent_ = &group_->Add("A", gateway_->Net().Namespace("A"));
    ASSERT_EQ(agent_->port, 41000);
  }

  // The agent maps its port; its folder announces itself to the tracker on
  // the WAN side (which runs only when the test starts it).
  void WriteAgentConfig() {
    AgentGroup::FolderConfig config;
    config.secret = kGatewaySecret;
    config.useTracker = true;
    config.extraTop = std::string(R"(, "use_upnp": true, "folder_config": {"trackers": [)") +
                      R"({"addr": ")" + gateway_->RemoteAddress() + ":" + kGatewayTrackerPort +
                      R"("}]})";
    group_->WriteConfig(*agent_, config);
  }

  std::string GatewayOutput() const { return gateway_->Output(); }
  std::string Table() const { return gateway_->Table(); }
  bool TableHolds(const std::string& entry) const {
    return Table().find(entry) != std::string::npos;
  }
  bool WaitForTable(const std::string& entry) const {
    return WaitFor([&] { return TableHolds(entry); }, std::chrono::seconds(60));
  }
  std::vector<std::string> AgentActions() const { return gateway_->ActionsFrom(kGatewayAgent); }
  static std::string Joined(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
  }
  bool WanReaches(int port) const { return gateway_->WanReaches(port); }
  std::string Leases() const { return gateway_->Leases(); }

  // The test tracker on the WAN host; the "lp" and "up" of the first request
  // it logs, as python3 decodes it ("lp 41001 up 41000"; "" until one came).
  void StartTracker() {
    const NetTopology& net = gateway_->Net();
    trackerOutput_ = net.Work() / "tracker.out";
    tracker_ = std::make_unique<RunningProgram>(
        net.In("remote", {QM_TEST_TRACKER_PROGRAM, "--bind", gateway_->RemoteAddress(), "--port",
                          kGatewayTrackerPort}),
        net.Work().Path(), trackerOutput_);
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

  // The gateway and its namespaces go after the programs that run there.
  std::unique_ptr<RouterGateway> gateway_;
  std::unique_ptr<RunningProgram> tracker_;
  std::unique_ptr<AgentGroup> group_;
  AgentGroup::Member* agent_ = nullptr;
  std::string trackerOutput_;
};

TEST_F(GatewayAgentTest, NatPmpMapsBothProtocolsThatTheWanSideAndTheTrackerThenReach) {
  ASSERT_NO_FATAL_FAILURE(StartGateway({"11.22.33", true, false}));
  // The external address the agent's NAT-PMP asks for, as natpmpc reads it.
  const ToolResult address = gateway_->Net().Run("other", {"natpmpc", "-g", "192.168.200.1"});
  EXPECT_NE(address.output.find("Public IP address : 11.22.33.1"), std::string::npos)
      << address.output;
  EXPECT_FALSE(WanReaches(41000)) << "nothing is mapped yet";

  WriteAgentConfig();
  ASSERT_TRUE(group_->Start(*agent_));
  for (const char* lease : {"TCP:41000:192.168.200.10:41000:", "UDP:41000:192.168.200.10:41000:"}) {
    EXPECT_TRUE(WaitFor([&] { return Leases().find(lease) != std::string::npos; },
                        std::chrono::seconds(60)))
        << lease << "\n"
        << Leases() << Logs();
  }
  EXPECT_TRUE(WanReaches(41000)) << Logs();
  // The tracker, started once the ports are mapped, hears of them.
  StartTracker();
  EXPECT_EQ(WaitForTrackerPorts(), "lp 41000 up 41000") << ReadFileText(trackerOutput_);
  // The orderly exit deletes them.
  EXPECT_EQ(group_->Stop(*agent_), 0);
  EXPECT_TRUE(WaitFor([&] { return Leases().find(kGatewayAgent) == std::string::npos; },
                      std::chrono::seconds(10)))
      << Leases() << Logs();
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
      gateway_->Net().Run("other", {"upnpc", "-a", kGatewayOther, "41000", "41000", "TCP"});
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

// An agent started with port mapping off and never mapped before asks the
// gateway nothing: no NAT-PMP or UPnP socket of its own, no request the
// gateway saw, before and after its folder has been scanned twice.
TEST_F(GatewayAgentTest, WithPortMappingOffAFreshAgentAsksTheGatewayNothing) {
  const struct {
    const char* name;
    RouterGateway::Kind kind;
  } gateways[] = {{"NAT-PMP", {"11.22.33", true, false}}, {"UPnP", {"11.22.33", false, true}}};
  for (const auto& gateway : gateways) {
    SCOPED_TRACE(gateway.name);
    group_.reset();
    gateway_.reset();
    ASSERT_NO_FATAL_FAILURE(StartGateway(gateway.kind));
    AgentGroup::FolderConfig config;
    config.secret = kGatewaySecret;
    config.extraTop = R"(, "use_upnp": false)";
    group_->WriteConfig(*agent_, config);
    ASSERT_TRUE(group_->Start(*agent_));
    // The lines of the agent's UDP sockets with a port-mapping port, each once.
    static const std::regex kMappingPort(":(1900|5351)\\s");
    std::string sockets;
    EXPECT_TRUE(WaitFor(
        [&] {
          std::istringstream listed(gateway_->Net().Run("A", {"ss", "-Hanu"}).output);
          for (std::string line; std::getline(listed, line);) {
            if (std::regex_search(line + " ", kMappingPort) &&
                sockets.find(line) == std::string::npos) {
              sockets += line + "\n";
            }
          }
          return agent_->Scans() >= 2;
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100)))
        << Logs();
    EXPECT_EQ(sockets, "");
    EXPECT_EQ(Joined(AgentActions()), "");
    EXPECT_EQ(Leases().find(kGatewayAgent), std::string::npos) << Leases();
    EXPECT_EQ(group_->Stop(*agent_), 0);
  }
}

TEST_F(GatewayAgentTest, AGatewayOnAReservedAddressRefusesTheAddTwiceAndTheChainEnds) {
  // miniupnpd forwards nothing on a documentation address: AddPortMapping
  // fails with 501; the agent deletes the port and adds once more.
  ASSERT_NO_FATAL_FAILURE(StartGateway({"203.0.113", true, true}));
  WriteAgentConfig();
  ASSERT_TRUE(group_->Start(*agent_));
  const auto adds = [&] {
    int count = 0;
    for (const std::string& action : AgentActions())
      count += action.rfind("AddPortMapping", 0) == 0;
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
  EXPECT_EQ(Leases().find(kGatewayAgent), std::string::npos) << Leases();
}

}  // namespace
