#pragma once

#include <string>
#include <vector>

#include "support/NetTopology.h"

// The networks of the several-networks tests: LAN1 with the hosts named,
// LAN2 with C behind a wire of 25 ms each way and 1 % loss, WAN with the
// hosts named, router X joining the three.
inline void BuildSeveralNetworks(NetTopology& net, const std::vector<std::string>& lan1,
                                 const std::vector<std::string>& wan) {
  net.AddSegment("lan1");
  net.AddSegment("lan2");
  net.AddSegment("wan");
  for (const std::string& host : lan1) net.AddHost(host, "lan1");
  net.AddHost("C", "lan2");
  for (const std::string& host : wan) net.AddHost(host, "wan");
  net.AddRouter("X", {"lan1", "lan2", "wan"});
  net.DelayWire("C", {"-d", "25"});
  net.AddLoss("C", 1);
}
