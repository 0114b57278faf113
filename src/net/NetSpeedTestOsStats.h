#pragma once

#include <string>

#include "core/PeerID.h"

class SyncDiscovery;
class TunnelConnection;

namespace NetSpeedTestNS {

// What the transport under the speed test's tunnel says of itself, as one
// line the test sends every second.
//
// Threads: the core thread.
class OsStats {
 public:
  virtual ~OsStats() = default;
  // Empty when there is nothing to say (the tunnel is gone, or it runs over
  // another transport): the test sends no line then.
  virtual std::string Describe(const SyncDiscovery& discovery, const PeerID& peer,
                               const TunnelConnection* tunnel) = 0;
};

}  // namespace NetSpeedTestNS
