// The factory: which strategy class a folder gets.

#include <memory>

#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/ClusterFollowerStrategy.h"
#include "fs/strategy/ClusterLeaderStrategy.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/Log.h"

namespace {

enum ClusterRole : uint8_t { kNoCluster = 0, kLeader = 1, kFollower = 5 };

// One T gives three possible classes, T itself or T inside the leader or follower template, so the
// role is settled here once and Create chooses T from access and settings alone.
template <typename T>
FilesControllerStrategy::Ptr MakeForRole(SyncFilesController& controller, uint8_t role) {
  switch (role) {
    case kNoCluster:
      return std::make_shared<T>(controller);
    case kLeader:
      return std::make_shared<ClusterLeaderStrategy<T>>(controller);
    case kFollower:
      return std::make_shared<ClusterFollowerStrategy<T>>(controller);
    default:
      // The loader turns every stored role into 0 or 5; the cluster sets 1.
      ASSERT_FATAL();
  }
}

}  // namespace

FilesControllerStrategy::Ptr FilesControllerStrategy::Create(SyncFilesController& controller,
                                                             const JobParams& params,
                                                             bool /*placeholders*/) {
  const uint8_t role = controller.GetShare().clusterRole;
  if (role != kNoCluster && role != kLeader && role != kFollower) ASSERT_FATAL();
  const bool selective = controller.selectiveSync;
  // The tests run from strongest to weakest: write access, then selective, then the job or
  // deletion setting. A read-only selective folder with params.atomic set therefore gets
  // WebSelectiveROStrategy, and params.atomic has no effect on a writable folder.
  if (!controller.HasWriteAccess()) {
    if (selective) return MakeForRole<WebSelectiveROStrategy>(controller, role);
    if (params.atomic) return MakeForRole<AtomicStorageStrategy>(controller, role);
    return MakeForRole<ReadOnlyStrategy>(controller, role);
  }
  if (selective) return MakeForRole<WebSelectiveRWStrategy>(controller, role);
  // Reached for a writable folder that is not selective, so sync_deletions has no say in which
  // class a selective folder gets. Off means removals keep the files of the peers.
  if (controller.GetSettings().GetBool(TransferSettings::kSyncDeletions)) {
    return MakeForRole<ReadWriteStrategy>(controller, role);
  }
  return MakeForRole<NoDeletionsReadWriteStrategy>(controller, role);
}
