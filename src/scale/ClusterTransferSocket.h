#pragma once

#include <atomic>
#include <memory>

#include "net/DataPipeMessageThread.h"
#include "scale/ClusterTransferPkt.h"
#include "scale/CmdAndDataPeerConnection.h"

class ConnectionPool;

namespace Scaleout {

// One cluster transfer link to a member: the framed connection of
// ClusterTransferPkt requests over a virtual socket of the member's tunnel
// (command 21). An accepted link has no listener until its cluster
// transfer takes it; what arrives meanwhile waits, in order.
//
// Threads: reading on the pool's network thread; everything else on the
// core thread.
class ClusterTransferSocket final
    : public CmdAndDataPeerConnection<ClusterTransferPkt, ClusterTransferSocket> {
 public:
  // Empty when the pool is paused. The caller binds the link above a
  // virtual socket and starts the chain.
  static std::shared_ptr<ClusterTransferSocket> Create(
      ConnectionPool* pool, Listener* listener, const PeerID& remote,
      DataPipeMessageThreadConfig& config = DataPipeMessageThreadConfig::Default());

  ClusterTransferSocket(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                        Listener* listener, const PeerID& remote)
      : CmdAndDataPeerConnection(pool, config, listener, remote) {}

  // A request whose data is text (none for request 7).
  bool SendText(ClusterTransferPkt::Command command, const std::string& text);

  // The link runs over a tunnel of the cluster's own discovery, whose
  // handshake proved the cluster secret: only such a link is a member's.
  // Set before the link is handed over; read on the core thread.
  void MarkClusterKeyed() { clusterKeyed_.store(true, std::memory_order_release); }
  bool IsClusterKeyed() const { return clusterKeyed_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> clusterKeyed_{false};
};

}  // namespace Scaleout
