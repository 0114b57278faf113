#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "net/NetSpeedTestOsStats.h"

class TunnelConnection;
namespace Utp3 {
class Socket;
}

// The statistics of the uTP3 socket under a speed test's tunnel. Enable
// finds the socket at the bottom of the tunnel's chain on the tunnel pool's
// network thread and switches its statistics on there; Describe then gives
// the socket's last statistics text while the tunnel is still one of the
// peer's.
//
// Threads: Enable and Describe on the core thread; the socket is found on
// the network thread and handed over under mutex_ (in found_, which the
// network thread's work holds shared so that this object may go first).
class Utp3Stats final : public NetSpeedTestNS::OsStats {
 public:
  Utp3Stats();
  ~Utp3Stats() override;

  void Enable(std::shared_ptr<TunnelConnection> tunnel);
  std::string Describe(const SyncDiscovery& discovery, const PeerID& peer,
                       const TunnelConnection* tunnel) override;

 private:
  struct Found {
    std::mutex mutex;
    // Weak: the socket's life is its wrapper's and its context's.
    std::weak_ptr<Utp3::Socket> socket;  // under mutex
  };
  std::shared_ptr<Found> found_;
};
