#include "support/RouterGateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>

#include "support/RunTool.h"
#include "support/WaitFor.h"

namespace {

// The packaged nft script does not build a working table: the chains
// miniupnpd fills (its defaults, in table inet filter), reached from hook
// chains. From the WAN only what is established or mapped passes.
constexpr const char* kRouterGatewayRules = R"(table inet filter {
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

}  // namespace

RouterGateway::RouterGateway(const Kind& kind) : kind_(kind), net_("gw") {
  net_.AddSegment("lan", "192.168.200");
  net_.AddSegment("wan", kind.wan);
  net_.AddHost("A", "lan");
  net_.AddHost("other", "lan");
  net_.AddHost("remote", "wan");
  // Its ports: s0 on the LAN, s1 on the WAN.
  net_.AddRouter("gw", {"lan", "wan"});
  if (!net_.Ready()) return;
  const TempFolder& work = net_.Work();
  const std::string rules = work.Write("gateway.nft", kRouterGatewayRules);
  const ToolResult loaded = net_.Run("gw", {"nft", "-f", rules});
  if (loaded.exitCode != 0) {
    ADD_FAILURE() << "nft -f: " << loaded.output;
    return;
  }
  leases_ = work.Write("upnp.leases", "");
  std::string text = "ext_ifname=s1\nlistening_ip=s0\nhttp_port=2189\nsecure_mode=yes\n";
  text += std::string("enable_natpmp=") + (kind.natPmp ? "yes" : "no") + "\n";
  text += std::string("enable_upnp=") + (kind.upnp ? "yes" : "no") + "\n";
  text += "lease_file=" + leases_ + "\nminissdpdsocket=" + (work / "minissdpd.sock") + "\n";
  text +=
      "ipv6_disable=yes\nsystem_uptime=no\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
      "allow 1024-65535 192.168.200.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
  const std::string config = work.Write("miniupnpd.conf", text);
  output_ = work / "miniupnpd.out";
  // Its own pid file: the default one would make a second gateway of
  // another test think the daemon already runs.
  daemon_ = std::make_unique<RunningProgram>(
      net_.In("gw", {"miniupnpd", "-f", config, "-d", "-P", work / "miniupnpd.pid"}), work.Path(),
      output_);
  const std::string listening =
      kind.natPmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port 2189";
  ready_ = WaitFor([&] { return Output().find(listening) != std::string::npos; },
                   std::chrono::seconds(30));
  if (!ready_) ADD_FAILURE() << "miniupnpd did not start: " << Output();
}

RouterGateway::~RouterGateway() {
  if (daemon_) daemon_->Stop();
}

std::string RouterGateway::Output() const {
  return ReadFileText(output_);
}

std::string RouterGateway::Leases() const {
  return ReadFileText(leases_);
}

std::string RouterGateway::Table() const {
  return net_.Run("other", {"upnpc", "-l"}).output;
}

std::vector<std::string> RouterGateway::ActionsFrom(const std::string& address) const {
  std::vector<std::string> actions;
  std::istringstream lines(Output());
  static const std::regex kRequest(R"(HTTP REQUEST from ([0-9.]+):)");
  static const std::regex kAction(R"(SOAPAction: [^#]*#([A-Za-z]+))");
  static const std::regex kError(R"(Returning UPnPError ([0-9]+))");
  bool fromAddress = false;
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_search(line, match, kRequest)) {
      fromAddress = match[1].str() == address;
    } else if (fromAddress && std::regex_search(line, match, kAction)) {
      actions.push_back(match[1].str());
    } else if (fromAddress && !actions.empty() && std::regex_search(line, match, kError)) {
      actions.back() += "!" + match[1].str();
    }
  }
  return actions;
}

bool RouterGateway::WanReaches(int port) const {
  return net_.Run("remote", {"nc", "-z", "-w", "5", ExternalAddress(), std::to_string(port)})
             .exitCode == 0;
}
