#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "core/SyncError.h"
#include "net/SyncPeerType.h"
#include "net/Transport.h"
#include "net/TunnelPacketHeader.h"
#include "net/util/SockAddr.h"
#include "scale/RemoteClusterID.h"
#include "util/ByteVector.h"

class TunnelConnection;
class TunnelledSocket;

// The owner of a share's discovery (a transfer, the speed test, a cluster):
// hears which peers were found and lost, how connections failed and which
// virtual sockets peers opened. Not owned by the discovery.
//
// Core thread, except OnTunnelSocketAcceptedNT (the tunnel pool's network
// thread).
class SyncDiscoveryCallback {
 public:
  // The peer's best tunnel changed to tunnel. connectionPort: the peer's
  // listening port is unknown, and address is the one its connection came
  // from.
  virtual void OnPeerFound(const PeerID& id,
                           const std::optional<Scaleout::RemoteClusterID>& cluster,
                           const SockAddr& address, TRANSPORT transport, PeerVersion version,
                           const ByteVector& bytes, TunnelConnection* tunnel, SyncPeerType type,
                           bool connectionPort) = 0;
  // The peer has no tunnel any more, or is removed; may come twice.
  virtual void OnPeerLost(const PeerID& id) = 0;
  // A tunnel check or a tunnel to the peer failed with code.
  virtual void OnConnectionError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                 SYNC_ERROR code, const std::string& text) = 0;
  // The peer's best tunnel failed (after OnConnectionError).
  virtual void OnBestTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                 SYNC_ERROR code, const std::string& text) = 0;
  // The peer opened a virtual socket; true keeps it.
  virtual bool OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion version,
                                        TunnelledSocket* socket, TunnelCommand command) = 0;
  // A new tunnel runs (for the owner's bandwidth quota).
  virtual void OnTunnelReady(TunnelConnection* tunnel) = 0;

 protected:
  ~SyncDiscoveryCallback() = default;
};
