#include "scale/Scaleout.h"

#include <algorithm>
#include <atomic>

namespace Scaleout {

namespace {

// raft_hb_sec's default and the election time-out it gives.
std::atomic<int32_t> gHeartbeatInterval{7};
std::atomic<int32_t> gElectionTimeout{11};

}  // namespace

void ForEachCluster(const std::function<void(ClusterT<BaseTransfer>&)>&) {
  LogDebug(LogCategory::kCore, "CL: clusters are not built yet, none to visit");
}

void SetHeartbeatInterval(int32_t seconds) {
  gHeartbeatInterval.store(seconds);
  gElectionTimeout.store(seconds + std::max(seconds / 2 + 1, 4));
  LogMessage(LogCategory::kCore, "CL[]: heartbeat interval reset to %d", seconds);
}

int32_t GetHeartbeatInterval() {
  return gHeartbeatInterval.load();
}

int32_t GetElectionTimeout() {
  return gElectionTimeout.load();
}

}  // namespace Scaleout
