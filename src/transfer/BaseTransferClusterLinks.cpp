// What a transfer's cluster transfer asks of it: the member records after a
// new configuration, the tunnels to members, the files controller's
// same-storage probe, and the accepted cluster transfer links.

#include <memory>
#include <utility>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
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

TunnelConnection* BaseTransfer::FindClusterTunnel(const PeerID& id) const {
  if (folderDiscovery_ == nullptr) return nullptr;
  const std::vector<std::shared_ptr<TunnelConnection>> tunnels = folderDiscovery_->GetTunnels(id);
  return tunnels.empty() ? nullptr : tunnels.front().get();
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

void BaseTransfer::OnIncomingClusterTransfer(std::shared_ptr<Scaleout::ClusterTransferSocket> link,
                                             const PeerID& id) {
  LogMessage(LogCategory::kCore, "SF[%R]: recognized incoming ClusterTransfer connection",
             &GetLogTag());
  // Without a cluster transfer the link is released here, which closes it.
  if (clusterTransfer_ != nullptr) clusterTransfer_->AddIncomingSocket(id, std::move(link));
}
