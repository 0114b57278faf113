#pragma once

#include "core/PeerID.h"
#include "core/SyncError.h"

// One remote agent of a folder. So far what the folder's state reads of it:
// the agent's id and the code of the last error the peer reported or met.
// Owned by its transfer (shared); core thread.
class SyncPeer {
 public:
  explicit SyncPeer(const PeerID& id) : peerId_(id) {}

  const PeerID& GetPeerID() const { return peerId_; }
  SYNC_ERROR GetLastError() const { return lastError_; }
  void SetLastError(SYNC_ERROR code) { lastError_ = code; }

 private:
  PeerID peerId_;
  SYNC_ERROR lastError_ = SE_NO_ERROR;
};
