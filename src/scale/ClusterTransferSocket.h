#pragma once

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
};

}  // namespace Scaleout
