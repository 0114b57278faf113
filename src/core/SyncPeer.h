#pragma once

#include "core/PeerID.h"
#include "core/SyncError.h"

// One remote agent of a folder. So far what the folder's state reads of it:
// the agent's id, the code of the last error the peer reported or met, and
// what the files controller reads and sets of its merges.
// Owned by its transfer (shared); core thread.
class SyncPeer {
 public:
  explicit SyncPeer(const PeerID& id) : peerId_(id) {}

  const PeerID& GetPeerID() const { return peerId_; }
  SYNC_ERROR GetLastError() const { return lastError_; }
  void SetLastError(SYNC_ERROR code) { lastError_ = code; }
  // The last merge with the peer had to be redone as a full one.
  bool HasFellBackToFullMerge() const { return fellBackToFullMerge_; }
  void SetFellBackToFullMerge(bool value) { fellBackToFullMerge_ = value; }
  // The next merge with the peer must be a full one.
  bool IsFullMergeRequired() const { return fullMergeRequired_; }
  void SetFullMergeRequired(bool value) { fullMergeRequired_ = value; }

 private:
  PeerID peerId_;
  SYNC_ERROR lastError_ = SE_NO_ERROR;
  bool fellBackToFullMerge_ = false;
  bool fullMergeRequired_ = false;
};
