/*
 * Keeps a peer's two groups of torrent connections: a vector of raw pointers that owns nothing,
 * and a set of shared pointers that keeps pending connections alive. SwitchTunnels drops the
 * outgoing connections of the first group, relying on RemoveTorrentConnection tolerating a pointer
 * it does not find.
 */
#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "core/SyncError.h"
#include "core/SyncPeer.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"

void SyncPeer::AddTorrentConnection(PeerConnection* connection) {
  torrentConnections_.push_back(connection);
}

void SyncPeer::RemoveTorrentConnection(PeerConnection* connection) {
  // The last entry fills the gap, so removal moves one pointer and the order of the vector is not
  // kept.
  auto found = std::find(torrentConnections_.begin(), torrentConnections_.end(), connection);
  if (found == torrentConnections_.end()) return;
  *found = torrentConnections_.back();
  torrentConnections_.pop_back();
}

void SyncPeer::AddPendingConnection(std::shared_ptr<PeerConnection> connection) {
  pendingConnections_.insert(std::move(connection));
}

void SyncPeer::RemovePendingConnection(PeerConnection* connection) {
  auto found = std::find_if(pendingConnections_.begin(), pendingConnections_.end(),
                            [connection](const auto& held) { return held.get() == connection; });
  if (found == pendingConnections_.end()) return;
  // The connection may be running its own Disconnect: it goes after the
  // set no longer names it.
  std::shared_ptr<PeerConnection> last = *found;
  pendingConnections_.erase(found);
}

void SyncPeer::SwitchTunnels() {
  // Disconnecting removes from the vector: walk a copy taken out first.
  std::vector<PeerConnection*> connections = std::move(torrentConnections_);
  // A moved-from vector has no guaranteed content, so it is emptied before the kept connections
  // are added back.
  torrentConnections_.clear();
  for (PeerConnection* connection : connections) {
    PeerConnection::Socket* socket = connection->GetSocket();
    // Incoming connections and those without a socket stay.
    if (socket != nullptr && socket->IsOutgoing()) {
      connection->Disconnect("switching tunnels", SE_NET_GOT_BETTER_TUNNEL);
    } else {
      torrentConnections_.push_back(connection);
    }
  }
}
