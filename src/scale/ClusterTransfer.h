#pragma once

#include <cstdint>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "scale/RemoteClusterID.h"

class BencodedDict;

namespace Scaleout {

// A transfer's link to the cluster of agents that serve its storage
// together, made from the cluster configuration ("cluster_info") and the
// transfer. Clusters are not built yet: a cluster transfer belongs to no
// cluster (kind 0, no remote cluster id), has no scheduled tasks, and says
// once in the debug log that a leader's work is not done. Core thread.
template <class Transfer>
class ClusterTransferT {
 public:
  ClusterTransferT(const BencodedDict* /*config*/, Transfer& /*transfer*/) {}

  // 0 without a cluster; 1 and 2 are the cluster kinds.
  int32_t GetClusterKind() const { return 0; }
  const RemoteClusterID& GetRemoteClusterId() const { return clusterId_; }
  // Destroys the scheduled tasks; there are none.
  void Stop() {}
  // The leader's same-storage check would be scheduled here.
  void OnBecameLeader() {
    if (saidNotBuilt_) return;
    saidNotBuilt_ = true;
    LogDebug(LogCategory::kCore, "CL: cluster transfer is not built yet, no leader work");
  }

 private:
  RemoteClusterID clusterId_;
  bool saidNotBuilt_ = false;
};

}  // namespace Scaleout
