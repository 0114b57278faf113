// What a cluster tells the transfers attached to it.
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

}  // namespace Scaleout
