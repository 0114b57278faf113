#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/util/SockAddr.h"

// The relay server's site: the subnets of proxy_server_local_addrs, and the
// two rules that let it join only parties on different sides of the site's
// boundary (two outside parties only when WAN tunnels are allowed).
//
// Threads: parsed on the thread that builds the server, read-only after.
namespace RelayServer {

// address is the configured address ANDed with mask, port 0.
struct LocalSubnet {
  SockAddr address;
  SockAddr mask;
};

// Where a connection to the console expects the console's tunnel to come
// from.
enum class McExpectedLocation : uint8_t {
  ExpectLocal = 0,
  ExpectRemote = 1,
  ExpectAny = 2,
};

// "address mask" (one blank between) or "address/bits", trimmed; a bad entry
// is logged and skipped.
std::vector<LocalSubnet> ParseLocalSubnets(const std::vector<std::string>& entries);
// Both throw std::runtime_error with what failed.
LocalSubnet ParseSubnetWithMask(const std::string& address, const std::string& mask);
LocalSubnet ParseSubnetWithPrefix(const std::string& address, unsigned long prefix);

// The first subnet the address falls in decides; none: off the network.
bool IsOnLocalNetwork(const std::vector<LocalSubnet>& subnets, const SockAddr& address);
// Whether a tunnel with this flag may carry a connection expecting
// location; a refusal is logged.
bool IsExpectedMcLocation(McExpectedLocation location, bool tunnelOnLocalNetwork);
// Whether two relay clients with these flags may be joined.
bool IsCrossNetworkAllowed(bool firstOnLocalNetwork, bool secondOnLocalNetwork,
                           bool allowWanTunnels);

}  // namespace RelayServer
