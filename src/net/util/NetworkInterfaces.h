#pragma once

#include <string>
#include <vector>

#include "net/util/SockAddr.h"

// One IPv4 or IPv6 address of one of the machine's network interfaces.
struct NetworkInterfaceAddress {
  std::string name;
  SockAddr address;  // port 0
};

// The machine's network interfaces as the network layer's configuration
// holds them. Any thread.
class NetworkInterfaces {
 public:
  // Every IPv4 and IPv6 address of every interface, in the system's order.
  // Empty, after the line "failed to list network interfaces: %d (%s)", when
  // the system cannot list them.
  static std::vector<NetworkInterfaceAddress> List();
  // The address of the interface named name among interfaces: its first
  // IPv4 address, else its first IPv6 address; the empty value (family none)
  // when it has neither or no interface has the name.
  static SockAddr GetBindAddress(const std::string& name,
                                 const std::vector<NetworkInterfaceAddress>& interfaces);
};
