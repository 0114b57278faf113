#pragma once

class DiscoveryPeer;
class SyncDiscovery;
class TunnelCheckConnection;
class TunnelConnection;

// Binds the discovery templates (Discovery, BasicDiscoveryPeer) to the
// tunnels between agents: the tunnel, the tunnel check that carries the
// handshake, and the peer and discovery classes of a share.
struct AgentTunnelTraits {
  using Tunnel = TunnelConnection;
  using Check = TunnelCheckConnection;
  using Peer = DiscoveryPeer;
  using Discovery = SyncDiscovery;
};
