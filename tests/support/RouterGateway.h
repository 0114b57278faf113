#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/NetTopology.h"
#include "support/RunningProgram.h"

// A home router with a real gateway daemon, as root: NetTopology's router
// namespace "gw" between the LAN 192.168.200.0/24 (hosts "A" at .10 and
// "other" at .11) and a WAN of the test's own (host "remote" at .10),
// masquerading on its WAN side, forwarding from the WAN only what is
// established or mapped, and running Debian's miniupnpd (NAT-PMP on UDP 5351,
// UPnP with HTTP on port 2189) with a lease file. Set-up steps that fail fail
// the test and leave Ready() false; miniupnpd is stopped by its pid (SIGTERM,
// then its end awaited) before the namespaces go.
class RouterGateway {
 public:
  struct Kind {
    std::string wan;  // the WAN's first three octets; the router takes .1
    bool natPmp = false;
    bool upnp = false;
  };
  static constexpr const char* kDescriptionUrl = "http://192.168.200.1:2189/rootDesc.xml";

  explicit RouterGateway(const Kind& kind);
  ~RouterGateway();
  RouterGateway(const RouterGateway&) = delete;
  RouterGateway& operator=(const RouterGateway&) = delete;

  bool Ready() const { return ready_; }
  NetTopology& Net() { return net_; }
  const NetTopology& Net() const { return net_; }
  std::string ExternalAddress() const { return kind_.wan + ".1"; }
  std::string RemoteAddress() const { return kind_.wan + ".10"; }

  // The daemon's debug output and its lease file.
  std::string Output() const;
  std::string Leases() const;
  // The table as the LAN host "other" lists it with upnpc.
  std::string Table() const;
  // The SOAP actions that the LAN address asked for, in order, each followed
  // by "!<code>" when the gateway answered with a UPnP error.
  std::vector<std::string> ActionsFrom(const std::string& address) const;
  // A TCP connection from the WAN host to the external address's port was
  // answered.
  bool WanReaches(int port) const;

 private:
  Kind kind_;
  NetTopology net_;
  bool ready_ = false;
  std::string leases_;
  std::string output_;
  std::unique_ptr<RunningProgram> daemon_;
};
