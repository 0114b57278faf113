// The cluster's leader changed: the peers' downloads wait for the new
// leader, and the old and new leaders' peer objects swap their roles.

#include <memory>
#include <optional>
#include <vector>

#include "core/ClusterFollowerPeer.h"
#include "core/ClusterLeaderPeer.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/SyncDiscovery.h"
#include "net/SyncDiscoveryMode.h"
#include "scale/ClusterTransfer.h"
#include "transfer/BaseTransfer.h"

// Handles three cases. With no new leader, everything stops and the old leader's object is
// downgraded. With a different leader, the two objects swap roles before the restart, so downloads
// start on the new objects. With the same leader, only the restart and the error reset run.
void BaseTransfer::OnLeaderChanged(const std::optional<PeerID>& oldLeader,
                                   const std::optional<PeerID>& newLeader) {
  if (!newLeader.has_value()) {
    LogMessage(LogCategory::kCore, "SF[%R]: stop all downloads until leader connection is ready",
               &GetLogTag());
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->StopDownloadTasks();
    if (oldLeader.has_value()) ReplaceLeaderPeers(oldLeader, std::nullopt);
    return;
  }
  // An unchanged leader is skipped because ReplaceLeaderPeers would downgrade its object and then
  // upgrade it again, detaching two objects for nothing.
  if (!oldLeader.has_value() || *oldLeader != *newLeader) ReplaceLeaderPeers(oldLeader, newLeader);
  RestartOnlinePeersDownloads();
  ResetFileError();
}

// Stops before starting, so tasks set up under the previous role don't carry on. This walks peers_
// itself and not a copy, so neither call may add or remove peers.
void BaseTransfer::RestartOnlinePeersDownloads() {
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (!peer->IsOnline()) continue;
    peer->StopDownloadTasks();
    peer->TryStartDownloadTasks();
  }
}

void BaseTransfer::OnSwitchedToFollower() {
  // Setting a task up may drop it (a sibling of a follower): a copy of the
  // list is walked.
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) SetupPeerStateTask(peer);
  if (folderDiscovery_ != nullptr) {
    folderDiscovery_->SetMode(SyncDiscovery::Mode::kExternalFollower);
  }
}

// Without a files controller nothing changes, not even the discovery mode. Downloads restart last,
// once the peer tasks and the cluster transfer have taken the new role.
void BaseTransfer::OnSwitchedToLeader() {
  if (filesController == nullptr) return;
  if (folderDiscovery_ != nullptr) folderDiscovery_->SetMode(SyncDiscovery::Mode::kExternalLeader);
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) SetupPeerStateTask(peer);
  if (clusterTransfer_ != nullptr) clusterTransfer_->OnBecameLeader();
  RestartOnlinePeersDownloads();
}

void BaseTransfer::ReplaceLeaderPeers(const std::optional<PeerID>& oldLeader,
                                      const std::optional<PeerID>& newLeader) {
  const ByteVector& tag = GetLogTag();
  // Only a leader object makes its follower and only a follower object its
  // leader; a peer of another class keeps its object.
  const auto replace = [this, &tag](size_t index, bool toFollower) {
    // Holds its own reference, so the old object outlives the overwrite of its slot below.
    const std::shared_ptr<SyncPeer> old = peers_[index];
    const bool fits = toFollower ? dynamic_cast<ClusterLeaderPeer*>(old.get()) != nullptr
                                 : dynamic_cast<ClusterFollowerPeer*>(old.get()) != nullptr;
    if (!fits) {
      LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: peer of another class keeps its role", &tag,
               old->GetPeerID().ShortTag());
      return;
    }
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: %s", &tag, old->GetPeerID().ShortTag(),
             toFollower ? "downgrading peer to follower" : "upgrading peer to leader");
    // The replacement is made while the old object is still attached; only then is the old one
    // stopped and detached. It takes the same slot, so the other indexes stay valid.
    std::shared_ptr<SyncPeer> copy = toFollower ? old->ToFollowerPeer() : old->ToLeaderPeer();
    old->StopDownloadTasks();
    old->Detach();
    peers_[index] = std::move(copy);
  };
  const auto find = [this](const auto& matches) -> std::optional<size_t> {
    for (size_t i = 0; i < peers_.size(); ++i) {
      if (matches(*peers_[i])) return i;
    }
    return std::nullopt;
  };
  // When the old leader's id is unknown, the first peer that has the leader type is downgraded
  // instead.
  const std::optional<size_t> downgrade = find([&oldLeader](const SyncPeer& peer) {
    return oldLeader.has_value() ? peer.GetPeerID() == *oldLeader
                                 : peer.GetPeerType() == SyncPeer::kLeader;
  });
  if (downgrade.has_value()) replace(*downgrade, true);
  if (!newLeader.has_value()) return;
  // Searched after the downgrade, so it sees the list with the replaced object. A new leader that
  // isn't among the peers is passed over.
  const std::optional<size_t> upgrade =
      find([&newLeader](const SyncPeer& peer) { return peer.GetPeerID() == *newLeader; });
  if (upgrade.has_value() && peers_[*upgrade]->GetPeerType() != SyncPeer::kLeader) {
    replace(*upgrade, false);
  }
}
