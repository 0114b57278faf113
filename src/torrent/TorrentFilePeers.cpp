// The torrent's peer connections: opening, admitting, parking, finding and
// dropping them, and the per-piece availability they report.

#include <utility>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/DataPipe.h"
#include "net/PeersPolicy.h"
#include "net/TunnelPacketHeader.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"

namespace {

// Keeps a torrent's peer connections in two lists: connections_ for those in use and
// pending_connections_ for those that arrive during LOAD or RECHECK. ConnectPeer opens outgoing
// ones through the connector held here, or through a tunnel when none is set; AcceptConnection
// admits, parks or refuses, and ConnectPendingPeers later settles the parked ones. Calls into a
// connection can come back and change the lists, so several methods first swap a list aside, erase
// the entry or hold a shared_ptr. Peers' bitfields and single haves are summed per piece in
// piece_states_.
TorrentFile::PeerConnector& Connector() {
  static TorrentFile::PeerConnector connector;
  return connector;
}

// Peers above this version take the newer torrent exchanges.
constexpr uint32_t kNewerPeerVersion = 0x020B0005;

// The peer's short id: bytes 18 and 19 of its PeerID, big-endian.
uint32_t PeerTagOf(const TorrentPeer& peer) {
  const ByteVector& id = peer.GetPeerId();
  // Bytes 0x12 and 0x34 give 0x1234; an id too short to have them gives 0.
  return id.size() >= 20 ? (uint32_t{id[18]} << 8) | id[19] : 0;
}

// Either sign of life is enough to keep a connection, so both must be absent.
bool IsGone(const TorrentPeer& peer) {
  return !peer.IsAlive() && !peer.IsAttached();
}

}  // namespace

// The connector is static and so shared by all torrents. An empty one brings back tunnel
// connections.
void TorrentFile::SetPeerConnector(PeerConnector connector) {
  Connector() = std::move(connector);
}

bool TorrentFile::IsPeerConnected(const std::shared_ptr<SyncPeer>& peer) const {
  for (const auto& connection : connections_) {
    // The null test matters because connections without a SyncPeer exist and would equal a null
    // peer.
    if (peer != nullptr && connection->GetSyncPeer() == peer) return true;
  }
  return false;
}

// True also when the peer was connected already; no second connection is opened then.
bool TorrentFile::ConnectPeer(const std::shared_ptr<SyncPeer>& peer) {
  if (IsPeerConnected(peer)) {
    for (const auto& connection : connections_) {
      if (connection->GetSyncPeer() == peer) {
        LogTf("peer [%04X] already connected", PeerTagOf(*connection));
        break;
      }
    }
    return true;
  }
  // The connector fully replaces OpenTunnelConnection and must return the connection, or null on
  // failure.
  std::shared_ptr<TorrentPeer> connection =
      Connector() ? Connector()(this, peer) : OpenTunnelConnection(peer);
  if (connection == nullptr) {
    LogTf("failed to connect");
    return false;
  }
  LogTf("Opened outgoing PC=%p", connection.get());
  return true;
}

// Returns null unless the connection has its socket by the end of the call. An interposer, if
// given, puts a pipe of its own between the socket and the tunnel.
std::shared_ptr<TorrentPeer> TorrentFile::OpenTunnelConnection(
    const std::shared_ptr<SyncPeer>& peer, const PipeInterposer& interposer) {
  if (peer == nullptr) return nullptr;
  auto connection = std::make_shared<PeerConnection>(peer->GetSettings(), peer);
  // The factory runs at once when the peer's tunnel is there; it binds the
  // connection to this torrent, whose list then holds it.
  const bool requested = peer->ConnectTunnel(
      [&](ConnectionPool* pool, DataPipeMessageThreadConfig& config) -> DataPipe* {
        // The factory captures locals by reference, so it must not run after this method has
        // returned.
        DataPipe* socket = connection->CreateOutgoingSocket(pool, config, peer, this);
        if (socket == nullptr || !interposer) return socket;
        DataPipe* between = interposer(pool);
        socket->BindWithNext(between);
        return between;
      },
      TunnelCommand::kPeerConnection);
  // A request can be accepted and still leave no socket; both cases end the connection, each with
  // its own reason.
  if (!requested || !connection->HasSocket()) {
    connection->Disconnect(requested ? "connection pool paused" : "no tunnel to peer",
                           SE_NO_ERROR);
    return nullptr;
  }
  return connection;
}

// Does not look for duplicates; that test belongs before this call.
void TorrentFile::AttachConnection(const std::shared_ptr<TorrentPeer>& connection) {
  connections_.push_back(connection);
}

// Decides what becomes of a connection that asks for this torrent: parked, refused with a null
// torrent, or admitted.
void TorrentFile::AcceptConnection(const std::shared_ptr<TorrentPeer>& connection) {
  // A peer the policy does not allow is still admitted, but marked for no requests.
  if (peers_policy_ != nullptr && connection->GetSyncPeer() != nullptr &&
      !peers_policy_->IsAllowed(PeerID::FromBytes(connection->GetPeerId()))) {
    connection->SetNoRequests();
  }
  if (state_ == LOAD || state_ == RECHECK) {
    LogTf("add PC[%p] from peer %s to pending - pending count: %u", connection.get(),
          connection->GetPeerText().c_str(), static_cast<uint32_t>(pending_connections_.size()));
    pending_connections_.push_back(connection);
    return;
  }
  // Only incoming connections are refused as duplicates; an outgoing one goes on.
  if (!connection->IsOutgoing() && IsPeerConnected(connection->GetSyncPeer())) {
    LogTf("peer %s already connected, cancel incoming connection",
          connection->GetPeerText().c_str());
    connection->OnTorrentLoaded(nullptr, 0);
    return;
  }
  connection->OnTorrentLoaded(this, 0);
}

void TorrentFile::ConnectPendingPeers() {
  std::list<std::shared_ptr<TorrentPeer>> pending;
  // Swapped out first, so a connection parked during the loop lands in the emptied member list and
  // does not disturb the walk.
  pending.swap(pending_connections_);
  for (const auto& connection : pending) {
    if (IsGone(*connection)) {
      LogTf("Removing pending PC[%p]", connection.get());
      continue;
    }
    if (!connection->IsOutgoing()) {
      bool duplicate = false;
      // connections_ is read anew for each pending one, so of two incoming connections from one
      // peer the second is refused once the first has joined.
      for (const auto& attached : connections_) {
        if (attached != connection && attached->GetSyncPeer() != nullptr &&
            attached->GetSyncPeer() == connection->GetSyncPeer()) {
          duplicate = true;
        }
      }
      if (duplicate) {
        LogTf("pending peer %s already connected, cancel incoming connection",
              connection->GetPeerText().c_str());
        connection->OnTorrentLoaded(nullptr, 0);
        continue;
      }
    }
    LogTf("connect pending peer %s", connection->GetPeerText().c_str());
    connection->OnTorrentLoaded(this, 0);
  }
}

size_t TorrentFile::CountUnchokedPeers() const {
  size_t count = 0;
  for (const auto& connection : connections_) {
    if (connection->GetSyncPeer() != nullptr && connection->IsUnchoked()) ++count;
  }
  return count;
}

bool TorrentFile::NeedsPeers() const {
  // Relies on the order of the state values: everything after DOWNLOAD needs no peers.
  if (state_ > DOWNLOAD || IsDeleted() || error_ != nullptr) return false;
  // With 8 or more pieces further peers are always welcome. With 5 pieces, one unchoked peer is
  // enough.
  return CountUnchokedPeers() == 0 || piece_count_ > 7;
}

bool TorrentFile::DisconnectPeer(const SyncPeer* peer, const std::string& reason) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (IsGone(**it)) continue;
    if ((*it)->GetSyncPeer().get() == peer) {
      // Disconnect may take the entry off the list, so the connection is held here and the loop
      // ends without touching the iterator again. Only the first match is closed.
      std::shared_ptr<TorrentPeer> connection = *it;
      connection->Disconnect(reason);
      return true;
    }
  }
  return false;
}

void TorrentFile::DisconnectPeers(const std::string& reason) {
  // Closing calls back RemoveConnection: the lists are moved aside first.
  for (auto* list : {&connections_, &pending_connections_}) {
    std::list<std::shared_ptr<TorrentPeer>> local;
    local.swap(*list);
    for (const auto& connection : local) {
      // Tested at its turn, since closing an earlier connection may have ended this one too.
      if (connection->IsAlive() || connection->IsAttached()) connection->Disconnect(reason);
    }
  }
}

// Tells the parked incoming connections that the torrent failed, with a null torrent and the code.
// Outgoing and dead ones stay parked.
void TorrentFile::NotifyPeersOfError(int64_t code) {
  for (auto it = pending_connections_.begin(); it != pending_connections_.end();) {
    std::shared_ptr<TorrentPeer> connection = *it;
    if ((connection->IsAlive() || connection->IsAttached()) && !connection->IsOutgoing()) {
      // Erased before the call, so a RemoveConnection from inside it cannot invalidate the
      // iterator.
      it = pending_connections_.erase(it);
      connection->OnTorrentLoaded(nullptr, code);
    } else {
      ++it;
    }
  }
}

// Hands the list's reference to the caller, so the connection outlives its removal as long as the
// result is held. Null when neither list has it.
std::shared_ptr<TorrentPeer> TorrentFile::RemoveConnection(const TorrentPeer* connection) {
  std::shared_ptr<TorrentPeer> taken;
  for (auto it = pending_connections_.begin(); it != pending_connections_.end(); ++it) {
    if (it->get() == connection) {
      taken = std::move(*it);
      pending_connections_.erase(it);
      LogTf("Removing pending PC[%p]", connection);
      break;
    }
  }
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->get() == connection) {
      taken = std::move(*it);
      connections_.erase(it);
      // Stamped only when the last connection in use leaves; parked ones do not count.
      if (connections_.empty()) last_connection_left_ = CachedMonotonicSeconds();
      break;
    }
  }
  return taken;
}

void TorrentFile::DropDeadPending() {
  for (auto it = pending_connections_.begin(); it != pending_connections_.end();) {
    if (IsGone(**it)) {
      LogTf("Removing pending PC[%p]", it->get());
      it = pending_connections_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::shared_ptr<SyncPeer>> TorrentFile::GetPeers() const {
  std::vector<std::shared_ptr<SyncPeer>> peers;
  for (const auto& connection : connections_) {
    if (std::shared_ptr<SyncPeer> peer = connection->GetSyncPeer()) peers.push_back(peer);
  }
  return peers;
}

bool TorrentFile::AllPeersAboveVersion() const {
  for (const auto* list : {&connections_, &pending_connections_}) {
    for (const auto& connection : *list) {
      // A version equal to the limit does not pass. Connections without a SyncPeer are ignored,
      // and with none left to test the answer is true.
      if (connection->GetSyncPeer() != nullptr &&
          connection->GetPeerVersion() <= kNewerPeerVersion) {
        return false;
      }
    }
  }
  return true;
}

// Applies delta to every piece whose bit is set: a positive one adds a peer's pieces, a negative
// one takes them back. Bits count from the lowest, so the value 0x05 in byte 1 means pieces 8 and
// 10. Bytes missing from a short bitfield count as not held.
void TorrentFile::AddPeerBitfield(const uint8_t* bits, size_t byteCount, int32_t delta) {
  const uint64_t bytes = (piece_count_ + 7) / 8;
  for (uint64_t byte = 0; byte < bytes && byte < byteCount; ++byte) {
    for (uint64_t bit = 0; bit < 8; ++bit) {
      if (((bits[byte] >> bit) & 1) != 0) AdjustAvailability(byte * 8 + bit, delta);
    }
  }
}

void TorrentFile::AddPeerHave(uint64_t piece) {
  AdjustAvailability(piece, 1);
}

// Returns the piece's new count, or 0 when the piece is out of range.
uint32_t TorrentFile::AdjustAvailability(uint64_t piece, int32_t delta) {
  if (piece >= piece_count_ || piece >= piece_states_.size()) {
    ASSERT_FAILED();
    return 0;
  }
  uint16_t& count = piece_states_[piece].availability;
  // Taking 1 from a count of 0 would wrap the unsigned value to 65535, so it is held at 0.
  if (delta < 0 && count < static_cast<uint32_t>(-delta)) {
    ASSERT_FAILED();
    count = 0;
    return 0;
  }
  count = static_cast<uint16_t>(count + delta);
  return count;
}

void TorrentFile::ForEachEstablished(const std::function<void(TorrentPeer&)>& fn) {
  // A call may close its connection: step first, hold each while called.
  for (auto it = connections_.begin(); it != connections_.end();) {
    std::shared_ptr<TorrentPeer> connection = *it++;
    if (connection->IsEstablished()) fn(*connection);
  }
}
