// What the folder's peers ask of their transfer: tunnels for their
// connections, whether downloads may start.

#include <algorithm>
#include <memory>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/PeersPolicy.h"
#include "net/SyncDiscovery.h"
#include "net/TunnelConnection.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"

// Answers questions about the folder's peers from state held elsewhere: the discovery object opens
// tunnels, the torrent controller is searched for torrents and downloads, and the peer list is
// split around one given peer. The two public peer lists share a single ranking routine that
// differs only by a flag. A missing discovery, files controller or torrent controller gives a
// plain negative answer, false or zero, so callers can ask before these exist.
bool BaseTransfer::ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory factory,
                                        TunnelCommand command) {
  if (folderDiscovery_ == nullptr) {
    LogDebug(LogCategory::kCore, "SF[%R] [%04X]: no tunnel to peer", &GetLogTag(),
             peer->GetPeerID().ShortTag());
    return false;
  }
  // The socket is built in the pool of the peer's best tunnel and reports
  // to the core thread.
  return folderDiscovery_->ConnectToPeer(
             peer->GetPeerID(),
             [&factory](TunnelConnection* tunnel) -> DataPipe* {
               return factory(tunnel->GetPool(), IncomingConfig());
             },
             command, shareId) != nullptr;
}

bool BaseTransfer::HasTorrentForOtherEntry(const SyncFileEntry* entry) const {
  if (filesController == nullptr) return false;
  const TorrentController* torrents = filesController->GetTorrentController();
  if (torrents == nullptr) return false;
  const std::vector<std::shared_ptr<BaseTorrentFile>> found =
      torrents->FindTorrentsByPath(entry->GetFullPath());
  // Entries are compared by address, so a torrent at the same path counts as another's even when
  // its reference yields null.
  return std::any_of(found.begin(), found.end(), [entry](const auto& torrent) {
    return torrent->GetEntryRef().Get() != entry;
  });
}

size_t BaseTransfer::GetActiveDownloads() const {
  if (filesController == nullptr) return 0;
  const TorrentController* torrents = filesController->GetTorrentController();
  if (torrents == nullptr) return 0;
  return torrents->CountDownloadsOf(filesController.get());
}

std::vector<std::shared_ptr<SyncPeer>> BaseTransfer::GetPriorityPeers(const SyncPeer& peer) const {
  return RankedPeers(peer, true);
}

std::vector<std::shared_ptr<SyncPeer>> BaseTransfer::GetNonPriorityPeers(
    const SyncPeer& peer) const {
  return RankedPeers(peer, false);
}

std::vector<std::shared_ptr<SyncPeer>> BaseTransfer::RankedPeers(const SyncPeer& peer,
                                                                 bool before) const {
  std::vector<std::shared_ptr<SyncPeer>> found;
  // Priorities are not consulted for this kind, and the result keeps the order of peers_. Members
  // must be online to be listed, while the other peers are listed even when offline.
  if (GetClusterKind() == 2) {
    // The members come first, every other peer after them.
    for (const std::shared_ptr<SyncPeer>& other : peers_) {
      const bool member =
          other->GetPeerType() == SyncPeer::kLeader || other->GetPeerType() == SyncPeer::kFollower;
      if (other.get() != &peer && (before ? member && other->IsOnline() : !member)) {
        found.push_back(other);
      }
    }
    return found;
  }
  // Without priorities there is no order to split by, so both lists come back empty.
  if (!peersPolicy->HasPriorities()) return found;
  const int32_t limit = peersPolicy->GetPriority(peer.GetPeerID());
  for (const std::shared_ptr<SyncPeer>& other : peers_) {
    const int32_t priority = peersPolicy->GetPriority(other->GetPeerID());
    // Both comparisons are strict, so a peer with the same priority as the given one lands in
    // neither list. With a limit of 2 and others at 1, 2 and 3, the first list gets 1 and the
    // second gets 3.
    if (other.get() != &peer && other->IsOnline() &&
        (before ? priority < limit : priority > limit)) {
      found.push_back(other);
    }
  }
  // The peers before this one best first; those after it lowest-ranked
  // first.
  std::stable_sort(found.begin(), found.end(), [this, before](const auto& a, const auto& b) {
    const int32_t left = peersPolicy->GetPriority(a->GetPeerID());
    const int32_t right = peersPolicy->GetPriority(b->GetPeerID());
    // A smaller number ranks higher: priorities 3, 5, 4 after a limit of 2 come out as 5, 4, 3.
    // Equal priorities keep their order from peers_ because the sort is stable.
    return before ? left < right : left > right;
  });
  return found;
}
