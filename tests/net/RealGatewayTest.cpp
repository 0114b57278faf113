// The NAT-PMP and UPnP clients against a real home-router gateway (Debian's
// miniupnpd in RouterGateway's router namespace), run in the LAN host's
// namespace so that their log lines, which a built agent's log mask never
// holds, can be read.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "core/SettingsRecords.h"
#include "logging/LogCategory.h"
#include "net/ServiceConnectionManager.h"
#include "net/mapping/NatPmp.h"
#include "net/mapping/Upnp.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "support/RouterGateway.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

namespace {

constexpr uint16_t kRealGatewayPort = 41000;

// A listener on the agent's port, as the agent's would be.
int RealGatewayListener() {
  const int descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_port = htons(kRealGatewayPort);
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&bound), sizeof(bound)) != 0 ||
      listen(descriptor, 8) != 0) {
    return -1;
  }
  return descriptor;
}

std::string RealGatewaySaid(const LogCapture& log, const std::string& line) {
  return std::string(log.Contains(line) ? "logged " : "missing ") + line;
}

class RealGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
  }
  void Start(const RouterGateway::Kind& kind) {
    gateway_ = std::make_unique<RouterGateway>(kind);
    ASSERT_TRUE(gateway_->Ready());
  }
  std::unique_ptr<RouterGateway> gateway_;
};

TEST_F(RealGatewayTest, NatPmpLogsTheGatewaysAddressAndMapsBothProtocolsForTheWanSide) {
  ASSERT_NO_FATAL_FAILURE(Start({"11.22.33", true, false}));
  const ToolResult natpmpc = gateway_->Net().Run("other", {"natpmpc", "-g", "192.168.200.1"});
  const size_t at = natpmpc.output.find("Public IP address : ");
  ASSERT_NE(at, std::string::npos) << natpmpc.output;
  const std::string external =
      natpmpc.output.substr(at + 20, natpmpc.output.find('\n', at) - at - 20);
  EXPECT_EQ(external, "11.22.33.1");
  const RouterGateway& gateway = *gateway_;
  const std::string output =
      RunInNamedNetNamespace(gateway.Net().Namespace("A"), [&](const NamespaceSay& say) {
        ServiceConnectionManager& service = *Net::GetServiceConnectionManager();
        LogCapture log(LogCategory::kPortMapping | LogCategory::kStandard);
        const int listener = RealGatewayListener();
        NatPmp natPmp;
        const auto tick = [&] { service.WaitThreadTask([&natPmp] { natPmp.Refresh(); }); };
        natPmp.MapPort(SockAddr::Parse("192.168.200.10"), kRealGatewayPort);
        // Tick 1 deletes, tick 2 asks; the answers come before the verdict.
        tick();
        tick();
        WaitFor(
            [&] {
              return natPmp.mappedUdpPort.load() != 0 && natPmp.mappedTcpPort.load() != 0 &&
                     log.Contains("NAT-PMP: Got external IP: ");
            },
            std::chrono::seconds(20));
        for (const std::string& line :
             {"NAT-PMP: Got external IP: " + external,
              std::string("NAT-PMP: Mapped TCP port 41000 -> 192.168.200.10:41000"),
              std::string("NAT-PMP: Mapped UDP port 41000 -> 192.168.200.10:41000")}) {
          say(RealGatewaySaid(log, line));
        }
        say(std::string("wan reaches ") + (gateway.WanReaches(kRealGatewayPort) ? "yes" : "no"));
        for (int i = 0; i < 11; ++i) tick();
        say("unable lines " +
            std::to_string(log.CountContaining("NAT-PMP: Unable to map port with NAT-PMP.")));
        // Port 0 deletes what it mapped.
        natPmp.MapPort(SockAddr::Parse("192.168.200.10"), 0);
        tick();
        const bool gone =
            WaitFor([&] { return gateway.Leases().find("192.168.200.10") == std::string::npos; },
                    std::chrono::seconds(10));
        say(std::string("lease after removal ") + (gone ? "gone" : "kept"));
        service.WaitThreadTask([&natPmp] { natPmp.Stop(); });
        service.WaitThreadTask([] {});
        if (listener >= 0) close(listener);
      });
  EXPECT_EQ(output,
            "logged NAT-PMP: Got external IP: 11.22.33.1\n"
            "logged NAT-PMP: Mapped TCP port 41000 -> 192.168.200.10:41000\n"
            "logged NAT-PMP: Mapped UDP port 41000 -> 192.168.200.10:41000\n"
            "wan reaches yes\n"
            "unable lines 0\n"
            "lease after removal gone\n"
            "pipes released yes\n"
            "done\n")
      << gateway_->Output();
}

TEST_F(RealGatewayTest, UpnpLogsItsMappingsAndStartsAgainFromTheCachedHostWithTcpOnly) {
  ASSERT_NO_FATAL_FAILURE(Start({"11.22.33", false, true}));
  const RouterGateway& gateway = *gateway_;
  const std::string output =
      RunInNamedNetNamespace(gateway.Net().Namespace("A"), [&](const NamespaceSay& say) {
        ServiceConnectionManager& service = *Net::GetServiceConnectionManager();
        LogCapture log(LogCategory::kPortMapping | LogCategory::kStandard);
        const int listener = RealGatewayListener();
        CoreSettings().upnp_cached_host.Set("");
        const std::string tcp = "'Quorvex Marlund Agent (TCP)'";
        const std::string udp = "'Quorvex Marlund Agent (UDP)'";
        const auto listed = [&] {
          const std::string table = gateway.Table();
          return std::string(table.find(tcp) != std::string::npos ? " tcp" : "") +
                 (table.find(udp) != std::string::npos ? " udp" : "");
        };
        // The TCP mappings the agent made or found its own. A start from the
        // cached host also searches, and the search's answer looks at the
        // table again: after the cached host's add it finds that mapping
        // ("already mapped"), and where it comes while that add is on its
        // way (a loaded machine) it takes the add's place.
        const auto tcpMappings = [&] {
          return log.CountContaining("UPnP: Mapped TCP port") +
                 log.CountContaining(
                     "UPnP: TCP port 41000 -> 192.168.200.10:41000 is already mapped");
        };
        // One start of the agent's mapper: until the external address and
        // the TCP mapping (a start from the cached host may learn the
        // address first), then the removal of the agent's exit.
        const auto run = [&](bool tcpOnly) {
          const size_t addresses = log.CountContaining("UPnP: Got external IP: 11.22.33.1");
          const size_t mappings = tcpMappings();
          Upnp upnp;
          upnp.MapPort(SockAddr::Parse("192.168.200.10"), kRealGatewayPort, tcpOnly);
          const bool mapped = WaitFor(
              [&] {
                service.WaitThreadTask([&upnp] { upnp.UpdateInServiceThread(); });
                return log.CountContaining("UPnP: Got external IP: 11.22.33.1") > addresses &&
                       tcpMappings() > mappings;
              },
              std::chrono::seconds(30));
          say(std::string("tcp made or found ") + (mapped ? "yes" : "no"));
          if (!mapped) {
            for (const std::string& line : log.Lines()) {
              if (line.find("UPnP: ") != std::string::npos) say("log: " + line);
            }
          }
          say("listed" + listed());
          say(std::string("wan reaches ") + (gateway.WanReaches(kRealGatewayPort) ? "yes" : "no"));
          std::atomic<bool> removed{false};
          upnp.CloseAndRemoveMappings([&removed] { removed.store(true); });
          WaitFor([&] { return removed.load(); }, std::chrono::seconds(20));
          say("removed, listed" + listed());
          service.WaitThreadTask([&upnp] { upnp.CloseSockets(); });
          service.WaitThreadTask([] {});
        };
        run(false);
        for (const char* line :
             {"UPnP: No cached host.", "UPnP: Mapped TCP port 41000 -> 192.168.200.10:41000",
              "UPnP: TCP port 41000 -> 192.168.200.10:41000 mapped successfully.",
              "UPnP: Mapped UDP port 41000 -> 192.168.200.10:41000",
              "UPnP: UDP port 41000 -> 192.168.200.10:41000 mapped successfully.",
              "UPnP: Host 'http://192.168.200.1:2189/rootDesc.xml' added to cache.",
              "UPnP: Got external IP: 11.22.33.1"}) {
          say(RealGatewaySaid(log, line));
        }
        // Started again, it asks the cached gateway first; TCP only maps
        // no UDP.
        run(true);
        say(RealGatewaySaid(log,
                            "UPnP: Checking cached host http://192.168.200.1:2189/rootDesc.xml"));
        say("udp mapped lines " + std::to_string(log.CountContaining("UPnP: Mapped UDP port")));
        if (listener >= 0) close(listener);
      });
  EXPECT_EQ(output,
            "tcp made or found yes\n"
            "listed tcp udp\n"
            "wan reaches yes\n"
            "removed, listed\n"
            "logged UPnP: No cached host.\n"
            "logged UPnP: Mapped TCP port 41000 -> 192.168.200.10:41000\n"
            "logged UPnP: TCP port 41000 -> 192.168.200.10:41000 mapped successfully.\n"
            "logged UPnP: Mapped UDP port 41000 -> 192.168.200.10:41000\n"
            "logged UPnP: UDP port 41000 -> 192.168.200.10:41000 mapped successfully.\n"
            "logged UPnP: Host 'http://192.168.200.1:2189/rootDesc.xml' added to cache.\n"
            "logged UPnP: Got external IP: 11.22.33.1\n"
            "tcp made or found yes\n"
            "listed tcp\n"
            "wan reaches yes\n"
            "removed, listed\n"
            "logged UPnP: Checking cached host http://192.168.200.1:2189/rootDesc.xml\n"
            "udp mapped lines 1\n"
            "pipes released yes\n"
            "done\n")
      << gateway_->Output();
}

TEST_F(RealGatewayTest, AGatewayOnAReservedAddressFailsTheAddTwiceWithItsErrorLines) {
  ASSERT_NO_FATAL_FAILURE(Start({"203.0.113", false, true}));
  const RouterGateway& gateway = *gateway_;
  const std::string output =
      RunInNamedNetNamespace(gateway.Net().Namespace("A"), [&](const NamespaceSay& say) {
        ServiceConnectionManager& service = *Net::GetServiceConnectionManager();
        LogCapture log(LogCategory::kPortMapping | LogCategory::kStandard);
        CoreSettings().upnp_cached_host.Set("");
        Upnp upnp;
        upnp.MapPort(SockAddr::Parse("192.168.200.10"), kRealGatewayPort, false);
        const std::string last =
            "UPnP: ERROR mapping TCP port 41000 -> 192.168.200.10:41000: (501) Action Failed";
        WaitFor(
            [&] {
              service.WaitThreadTask([&upnp] { upnp.UpdateInServiceThread(); });
              return log.Contains(last);
            },
            std::chrono::seconds(30));
        say(RealGatewaySaid(log,
                            "UPnP: ERROR mapping TCP port 41000 -> 192.168.200.10:41000. Deleting "
                            "mapping and trying again: (501) Action Failed"));
        say(RealGatewaySaid(log, last));
        say("cached " + CoreSettings().upnp_cached_host.Get());
        service.WaitThreadTask([&upnp] { upnp.CloseSockets(); });
        service.WaitThreadTask([] {});
      });
  EXPECT_EQ(output,
            "logged UPnP: ERROR mapping TCP port 41000 -> 192.168.200.10:41000. Deleting mapping "
            "and trying again: (501) Action Failed\n"
            "logged UPnP: ERROR mapping TCP port 41000 -> 192.168.200.10:41000: (501) Action "
            "Failed\n"
            "cached \n"
            "pipes released yes\n"
            "done\n")
      << gateway_->Output();
}

}  // namespace
