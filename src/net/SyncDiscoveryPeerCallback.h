#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/PeerID.h"
#include "logging/LogThrottle.h"
#include "net/AgentTunnelTraits.h"
#include "net/SyncDiscoveryCallback.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"
#include "scale/RemoteClusterID.h"

class BencodedDict;
class FolderConfig;

// What a discovery peer asks of its discovery (Traits as for Discovery):
// starting tunnel checks, its merge once an address-only peer learned its id,
// and the decisions of the discovery's mode and peers policy. The folder
// discovery implements every operation but IsIncomingPeerAllowed, which the
// Discovery base gives.
//
// Core thread only.
template <typename Traits>
class DiscoveryPeerCallbackT {
 public:
  using Peer = typename Traits::Peer;
  using Check = typename Traits::Check;

  // Opens an outgoing tunnel check from peer (whose id is id, all zero for an
  // address-only peer) to address over transport, the peer being the check's
  // callback; empty when no connection could be opened.
  virtual std::shared_ptr<Check> StartTunnelCheck(Peer* peer, const PeerID& id,
                                                  const SockAddr& address, TRANSPORT transport,
                                                  uint16_t port) = 0;
  // Whether a check of id's to address over transport may start now: false
  // while checks of the owner's other peers hold that address or its host.
  // Through a relay the address is the relay's, shared by every peer behind
  // it: there the check holds the relay for id only.
  virtual bool MayStartTunnelCheck(const PeerID& /*id*/, const SockAddr& /*address*/,
                                   TRANSPORT /*transport*/) {
    return true;
  }
  // An address-only peer learned its id from a tunnel_accept.
  virtual void MergePeer(Peer* unknownPeer) = 0;
  // True when the connection of id over check is refused (the discovery's
  // incoming test and its mode, which reads "cf" and "cm" of handshake); a
  // refused check is closed by the discovery.
  virtual bool RefuseConnection(Check* check, const PeerID& id, const BencodedDict& handshake) = 0;
  // Adds the mode's keys ("cm", "cf") to an outgoing handshake.
  virtual void WriteModeKeys(BencodedDict& handshake) = 0;
  virtual SyncPeerType GetPeerType(const std::optional<Scaleout::RemoteClusterID>& cluster,
                                   uint8_t leaderBit) = 0;
  // The peers policy admits id; otherwise check is closed with
  // SE_NET_PEER_DISALLOWED and the known peer of id rejected.
  virtual bool IsIncomingPeerAllowed(Check* check, const PeerID& id) = 0;
  // The folder configuration whose relays the peers may go through; null
  // when the discovery has none.
  virtual const FolderConfig* GetRelayConfiguration() const { return nullptr; }
  // The one line a second that the checks of all peers that never held a
  // tunnel share: whoever names ids (a tracker's reply, a ping) names them
  // by the thousand.
  LogThrottle& UnprovenCheckLine() { return unprovenCheckLine_; }

 protected:
  ~DiscoveryPeerCallbackT() = default;

 private:
  LogThrottle unprovenCheckLine_;
};

using SyncDiscoveryPeerCallback = DiscoveryPeerCallbackT<AgentTunnelTraits>;
