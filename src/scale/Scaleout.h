#pragma once

#include <cstdint>
#include <functional>

#include "logging/Log.h"

class BaseTransfer;

// Clusters: agents of one folder that elect a leader and share its work.
// Clusters are not built yet: none is registered, so ForEachCluster calls
// nothing and says so in the debug log. Core thread.
namespace Scaleout {

template <class Transfer>
class ClusterT {
 public:
  // Drops the cluster's discovery objects while synchronisation is stopped.
  void SuspendDiscovery() {
    LogDebug(LogCategory::kCore, "CL: cluster discovery is not built yet");
  }
  // Makes the cluster's discovery again once synchronisation restarts.
  void ResumeDiscovery() { LogDebug(LogCategory::kCore, "CL: cluster discovery is not built yet"); }
};

// Calls function for every registered cluster that is still alive.
void ForEachCluster(const std::function<void(ClusterT<BaseTransfer>&)>& function);

// The clusters' heartbeat interval in seconds; the election time-out becomes
// the interval plus the larger of interval / 2 + 1 and 4. Any thread.
void SetHeartbeatInterval(int32_t seconds);
int32_t GetHeartbeatInterval();
int32_t GetElectionTimeout();

}  // namespace Scaleout
