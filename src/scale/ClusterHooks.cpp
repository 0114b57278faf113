// What a cluster tells the transfers attached to it.
#include <memory>
#include <utility>

#include "core/FolderKey.h"
#include "scale/ClusterTransfer.h"
#include "scale/Scaleout.h"
#include "transfer/BaseTransfer.h"

namespace Scaleout {

void TellTransferLeads(BaseTransfer& transfer) {
  transfer.OnSwitchedToLeader();
}

void TellTransferFollows(BaseTransfer& transfer) {
  transfer.OnSwitchedToFollower();
}

void TellTransferLeaderChanged(BaseTransfer& transfer, const std::optional<PeerID>& previous,
                               const std::optional<PeerID>& next) {
  transfer.OnLeaderChanged(previous, next);
}

void TellTransferPeerLost(BaseTransfer& transfer, const PeerID& id) {
  transfer.OnPeerLost(id);
}

void TellTransferClusterVersion(BaseTransfer& transfer, uint64_t version) {
  transfer.SetClusterVersion(version);
}

// A transfer that has no cluster transfer ignores the news. Otherwise DialIfLower opens a link
// only when this agent's cluster peer id is below id, so of two members that find each other just
// one dials.
void TellTransferMemberFound(BaseTransfer& transfer, const PeerID& id) {
  if (transfer.GetClusterTransfer() != nullptr) transfer.GetClusterTransfer()->DialIfLower(id);
}

// A transfer with no folder key yields an empty vector, so callers test for emptiness rather than
// null.
ByteVector GetTransferShareId(const BaseTransfer& transfer) {
  return transfer.folderKey != nullptr ? transfer.folderKey->GetShareId() : ByteVector();
}

void HandTransferClusterLink(BaseTransfer& transfer, std::shared_ptr<ClusterTransferSocket> link,
                             const PeerID& remote) {
  // The shared pointer received by value is moved on, so no second reference to the link is made
  // here.
  transfer.OnIncomingClusterTransfer(std::move(link), remote);
}

}  // namespace Scaleout
