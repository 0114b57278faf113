// What a transfer's cluster transfer asks of it: the member records after a
// new configuration, the tunnels to members, the files controller's
// same-storage probe, the gateway cache for members' copies, and the
// accepted cluster transfer links.

#include <memory>
#include <utility>
#include <vector>

#include "core/FilesAvailability.h"
#include "core/FolderKey.h"
#include "core/SyncPeer.h"
#include "fs/GatewayCache.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/SelectForDownloadJob.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "logging/LogThrottle.h"
#include "net/SyncDiscovery.h"
#include "net/TunnelConnection.h"
#include "scale/ClusterTransfer.h"
#include "transfer/BaseTransfer.h"

void BaseTransfer::SetClusterVersion(uint64_t /*version*/) {
  if (clusterTransfer_ == nullptr) return;
  clusterTransfer_->UpdateMembers();
  const std::shared_ptr<Scaleout::ClusterT<BaseTransfer>>& cluster = clusterTransfer_->GetCluster();
  if (cluster == nullptr || shareContext_ == nullptr || shareContext_->peerIds == nullptr) return;
  std::vector<PeerID> members = cluster->GetMembers();
  members.push_back(cluster->GetClusterPeerId());
  shareContext_->peerIds->SetClusterMembers(members, cluster->GetIdentity().GetRemoteClusterId());
}

bool BaseTransfer::GetSameStorageProbe(Scaleout::SameStorageCheckRequest& request) {
  return filesController != nullptr && filesController->GetSameStorageProbe(request);
}

std::pair<bool, bool> BaseTransfer::CheckStorageProbe(
    const Scaleout::SameStorageCheckRequest& request) {
  if (filesController == nullptr) return {false, false};
  return filesController->CheckStorageProbe(request);
}

void BaseTransfer::FinishSameStorageCheck() {
  if (filesController != nullptr) filesController->FinishSameStorageCheck(false);
}

std::optional<ByteVector> BaseTransfer::GetGatewayClusterId() const {
  if (clusterTransfer_ == nullptr ||
      clusterTransfer_->GetClusterKind() != static_cast<int32_t>(Scaleout::ClusterKind::kGws))
    return std::nullopt;
  return ByteVector(clusterTransfer_->GetRemoteClusterId());
}

bool BaseTransfer::HasGatewayCache() const {
  return filesController != nullptr && filesController->gatewayCache != nullptr;
}

bool BaseTransfer::IsGatewayCopy(const SyncFileEntry& entry) const {
  return HasGatewayCache() && filesController->gatewayCache->IsSeen(&entry);
}

void BaseTransfer::SerializeClusterEntry(const SyncFileEntry& entry, BencEntity& dict) const {
  if (shareContext_ != nullptr) entry.SerializeToBencode(dict, *shareContext_);
}

bool BaseTransfer::KeepGatewayCopy(const PeerID& sender, BencEntity& dict) {
  if (shareContext_ == nullptr) return false;
  auto received = std::make_shared<SyncFileEntry>(SyncFileEntry::FromBencode(*shareContext_, dict));
  if (!received->CheckIntegrity(*shareContext_)) return false;
  // A copy is asked for a file a writer of the folder made: where the folder
  // signs its entries, an entry without the secret's signature is refused.
  if (!shareContext_->TakesRemoteEntry(*received, folderKey.get())) {
    static LogThrottle lines;
    if (const uint64_t count = lines.Count())
      LogMessage(LogCategory::kCore,
                 "SF[%R]: keep-copy entry from %04X refused: no valid signature (%t since the "
                 "last such line)",
                 &GetLogTag(), sender.ShortTag(), count);
    return true;
  }
  if (!HasGatewayCache()) return true;
  GatewayCache& cache = *filesController->gatewayCache;
  SyncFileEntry* local = filesController->FindEntryByPathVector(received->GetFullPathVector());
  if (local == nullptr) {
    // Selected when the entry arrives.
    cache.AddReceived(received);
    return true;
  }
  if (local->IsDehydrated()) return true;
  // Seen: not announced back to the members.
  cache.MarkSeen(local);
  if (!GatewayCache::Matches(*local, *received)) return true;
  if (const std::shared_ptr<SyncPeer>& peer = FindPeer(sender))
    if (FilesAvailability* availability = peer->GetAvailability())
      availability->SetHavePieces(*local, received->GetTotalPieces(), nullptr, 0);
  // A folder that is not selective downloads every file anyway; the
  // selection job serves selective folders only.
  if (!filesController->selectiveSync) return true;
  filesController->QueueEntryJob(std::make_unique<SelectForDownloadJob>(
      *filesController, local, local->IsAlwaysSelectedForDownload(false),
      std::string("GatewayScaleoutSelectForDownloadJob")));
  return true;
}

bool BaseTransfer::GatewayCacheWants(const SyncFileEntry& entry) const {
  if (!HasGatewayCache() || filesController == nullptr) return false;
  const SyncFileEntry* local = filesController->FindEntryByPathVector(entry.GetFullPathVector());
  return filesController->gatewayCache->IsKnown(local, &entry);
}

void BaseTransfer::SelectEntryForDownload(SyncFileEntry& entry) {
  if (filesController != nullptr) filesController->UpdateEntryFlag(&entry, true);
}

void BaseTransfer::OnEntryPolicyChanged(SyncFileEntry* entry) {
  RequestExtraCopies(entry);
}

bool BaseTransfer::ShouldSelectCachedEntry(const SyncFileEntry& entry) {
  return clusterTransfer_ != nullptr && clusterTransfer_->ShouldSelectCachedEntry(entry);
}

void BaseTransfer::SelectCachedEntry(SyncFileEntry& entry) {
  if (clusterTransfer_ != nullptr) clusterTransfer_->SelectCachedEntry(entry);
}

void BaseTransfer::RequestExtraCopies(const SyncFileEntry* entry) {
  if (entry != nullptr && clusterTransfer_ != nullptr) clusterTransfer_->RequestExtraCopies(*entry);
}

void BaseTransfer::OfferClusterPeer(const PeerID& id,
                                    const std::optional<Scaleout::RemoteClusterID>& cluster,
                                    SyncPeerType type) {
  if (clusterTransfer_ == nullptr) return;
  // Members of the own cluster get their cluster transfer links; a gateway
  // cluster's members may also be found as plain peers of the folder.
  const bool gateway =
      clusterTransfer_->GetClusterKind() == static_cast<int32_t>(Scaleout::ClusterKind::kGws) &&
      (!cluster.has_value() || cluster->empty() ||
       *cluster == clusterTransfer_->GetRemoteClusterId());
  if (type == SyncPeerTypes::kSiblingLeader || type == SyncPeerTypes::kOwnCluster || gateway)
    clusterTransfer_->DialIfLower(id);
  // Another cluster's leader: the leader of this one aligns with it.
  if (type == SyncPeerTypes::kOtherLeader && cluster.has_value())
    clusterTransfer_->OfferAlignmentPeer(*cluster);
}

void BaseTransfer::OnIncomingAlignment(std::shared_ptr<Scaleout::AlignmentConnection> connection,
                                       const PeerID& id) {
  LogMessage(LogCategory::kCore, "SF[%R]: recognized incoming alignment connection", &GetLogTag());
  // Released on every way out but the hand-over, which closes it.
  const std::shared_ptr<SyncPeer>& peer = FindPeerForIncoming(id, "alignment");
  if (peer == nullptr) return;
  if (peer->GetPeerType() != SyncPeerTypes::kOtherLeader) {
    LogMessage(LogCategory::kCore,
               "SF[%R]: incoming alignment ignored from %04X, not a cluster leader", &GetLogTag(),
               id.ShortTag());
    return;
  }
  if (clusterTransfer_ != nullptr)
    clusterTransfer_->OnAlignmentConnection(id, peer->GetClusterId(), std::move(connection));
}

void BaseTransfer::OnIncomingClusterTransfer(std::shared_ptr<Scaleout::ClusterTransferSocket> link,
                                             const PeerID& id) {
  LogMessage(LogCategory::kCore, "SF[%R]: recognized incoming ClusterTransfer connection",
             &GetLogTag());
  // Without a cluster transfer the link is released here, which closes it.
  if (clusterTransfer_ != nullptr) clusterTransfer_->AddIncomingSocket(id, std::move(link));
}
