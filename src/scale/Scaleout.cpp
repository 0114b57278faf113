#include "scale/Scaleout.h"

#include <algorithm>
#include <atomic>

namespace Scaleout {

namespace {

// raft_hb_sec's default and the election time-out it gives.
std::atomic<int32_t> gHeartbeatInterval{7};
std::atomic<int32_t> gElectionTimeout{11};

}  // namespace

const char* ClusterKindText(uint8_t kind) {
  switch (kind) {
    case 0:
      return "none";
    case 1:
      return "ha";
    case 2:
      return "gws";
  }
  ASSERT_FAILED();
  return "unknown";
}

uint8_t ClusterKindFromText(const std::string& text) {
  if (text == "ha") return 1;
  if (text == "gws") return 2;
  return 0;
}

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
