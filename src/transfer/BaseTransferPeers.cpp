// What the folder's peers ask of their transfer: tunnels for their
// connections, whether downloads may start, the first look at every message.

#include <algorithm>
#include <memory>
#include <vector>

#include "core/PeerMessageConnection.h"
#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/PeersPolicy.h"
#include "transfer/BaseTransfer.h"

bool BaseTransfer::ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory /*factory*/,
                                        TunnelCommand /*command*/) {
  // The folder's discovery does not hand out its tunnels yet: no peer is
  // reachable through it.
  LogDebug(LogCategory::kCore, "SF[%R] [%04X]: no tunnel to peer", &GetLogTag(),
           peer->GetPeerID().ShortTag());
  return false;
}

bool BaseTransfer::CanStartNewDownloads() const {
  return filesController != nullptr && filesController->initialized && !IsStopped();
}

std::vector<std::shared_ptr<SyncPeer>> BaseTransfer::GetPriorityPeers(const SyncPeer& peer) const {
  std::vector<std::shared_ptr<SyncPeer>> found;
  if (GetClusterKind() == 2) {
    for (const std::shared_ptr<SyncPeer>& other : peers_) {
      if (other.get() != &peer && other->IsOnline() &&
          (other->GetPeerType() == SyncPeer::kLeader ||
           other->GetPeerType() == SyncPeer::kFollower)) {
        found.push_back(other);
      }
    }
    return found;
  }
  if (!peersPolicy->HasPriorities()) return found;
  const int32_t limit = peersPolicy->GetPriority(peer.GetPeerID());
  for (const std::shared_ptr<SyncPeer>& other : peers_) {
    if (other.get() != &peer && other->IsOnline() &&
        peersPolicy->GetPriority(other->GetPeerID()) < limit) {
      found.push_back(other);
    }
  }
  std::stable_sort(found.begin(), found.end(), [this](const auto& a, const auto& b) {
    return peersPolicy->GetPriority(a->GetPeerID()) < peersPolicy->GetPriority(b->GetPeerID());
  });
  return found;
}

bool BaseTransfer::OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) {
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  if (peer != nullptr && peer->OnPeerMessage(connection, message)) return true;
  return OnMergeMessage(connection, message);
}
