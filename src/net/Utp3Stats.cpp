/*
 * Hands a uTP3 socket from the network thread to whoever asks for its statistics text. Enable has
 * the network thread search the tunnel's chain, and Describe reads what that search left in
 * found_. Until a socket has been found, Describe gives an empty string.
 */
#include "net/Utp3Stats.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "net/SyncDiscovery.h"
#include "net/TunnelConnection.h"
#include "net/UTP3SocketWrapper.h"
#include "net/utp3/Socket.h"

Utp3Stats::Utp3Stats() : found_(std::make_shared<Found>()) {}

Utp3Stats::~Utp3Stats() = default;

void Utp3Stats::Enable(std::shared_ptr<TunnelConnection> tunnel) {
  if (tunnel == nullptr) return;
  // The capture below moves tunnel away, so the call goes through a pointer taken beforehand.
  TunnelConnection* pipe = tunnel.get();
  // The chain and the uTP3 context's list of watched sockets belong to the
  // network thread; the tunnel is held until the work has run there.
  pipe->RunInNetworkThread([found = found_, held = std::move(tunnel)] {
    auto* wrapper = dynamic_cast<UTP3SocketWrapper*>(held->GetBottomPipe());
    if (wrapper == nullptr || !wrapper->HasSocket()) return;
    std::shared_ptr<Utp3::Socket> socket = wrapper->GetSocket();
    // Tracking is switched on before the socket is published, so Describe can't pick up one that
    // isn't tracked yet.
    socket->TrackStats();
    std::lock_guard<std::mutex> hold(found->mutex);
    found->socket = socket;
  });
}

std::string Utp3Stats::Describe(const SyncDiscovery& discovery, const PeerID& peer,
                                const TunnelConnection* tunnel) {
  // tunnel is only compared with the peer's current tunnels, not dereferenced, so it need not
  // still exist.
  const std::vector<std::shared_ptr<TunnelConnection>> tunnels = discovery.GetTunnels(peer);
  const bool listed = std::any_of(
      tunnels.begin(), tunnels.end(),
      [tunnel](const std::shared_ptr<TunnelConnection>& t) { return t.get() == tunnel; });
  if (!listed) return {};
  std::shared_ptr<Utp3::Socket> socket;
  {
    std::lock_guard<std::mutex> hold(found_->mutex);
    socket = found_->socket.lock();
  }
  return socket != nullptr ? socket->CapturedStats() : std::string();
}
