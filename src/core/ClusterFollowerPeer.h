#pragma once

#include <memory>

#include "core/SyncPeer.h"

// A follower of the folder's cluster (a transfer of cluster kind 1): a peer
// that nothing asks for files and that turns into the leader when the
// cluster names it. Core thread.
class ClusterFollowerPeer : public SyncPeer {
 public:
  using SyncPeer::SyncPeer;

  // A new leader with this peer's addresses, transport, user id, version,
  // priority and priority-server flag.
  std::shared_ptr<SyncPeer> ToLeaderPeer() override { return MakeRoleReplacement(kLeader); }
  // Members serve no file data that is missing here: nothing is queued,
  // and the failure expiry, which asks again through this, queues nothing
  // either.
  void OnFileWantsDownload(SyncFileEntry*, bool) override {}
};
