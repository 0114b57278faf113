// What the folder's peers ask of their transfer: tunnels for their
// connections, whether downloads may start, the first look at every message.

#include "core/PeerMessageConnection.h"
#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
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

bool BaseTransfer::OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) {
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  if (peer != nullptr && peer->OnPeerMessage(connection, message)) return true;
  return OnMergeMessage(connection, message);
}
