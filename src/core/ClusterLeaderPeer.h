#pragma once

#include <memory>

#include "core/SyncPeer.h"

// The leader of the folder's cluster (a transfer of cluster kind 1): a peer
// that nothing asks for files and that turns into a follower when the
// cluster's leader changes. Core thread.
class ClusterLeaderPeer : public SyncPeer {
 public:
  using SyncPeer::SyncPeer;

  // A new follower with this peer's addresses, transport, user id, version,
  // priority and priority-server flag.
  std::shared_ptr<SyncPeer> ToFollowerPeer() override { return MakeRoleReplacement(kFollower); }
  // Members serve no file data that is missing here: nothing is queued,
  // and the failure expiry, which asks again through this, queues nothing
  // either.
  void OnFileWantsDownload(SyncFileEntry*, bool) override {}
};
