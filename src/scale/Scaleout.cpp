/*
 * Keeps the process-wide list of clusters and the heartbeat and election timings, and maps cluster
 * kinds to and from their configuration text. The list holds weak references, so it never keeps a
 * cluster alive; walks and searches skip dead entries, which stay until PruneClusters removes
 * them. The election time-out is derived anew at each change of the heartbeat interval.
 */
#include "scale/Scaleout.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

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

namespace {

// Every cluster made, in creation order, held weakly. Core thread.
std::vector<std::weak_ptr<ClusterT<BaseTransfer>>>& Registry() {
  // Allocated on first use and never deleted, so the list stays usable while other static objects
  // are destroyed.
  static auto* registry = new std::vector<std::weak_ptr<ClusterT<BaseTransfer>>>();
  return *registry;
}

}  // namespace

void ForEachCluster(const std::function<void(ClusterT<BaseTransfer>&)>& function) {
  // A copy: the function may make or drop clusters.
  const std::vector<std::weak_ptr<ClusterT<BaseTransfer>>> entries = Registry();
  // The locked pointer keeps the cluster alive through its call; one registered during the walk is
  // not visited.
  for (const auto& entry : entries)
    if (const std::shared_ptr<ClusterT<BaseTransfer>> cluster = entry.lock()) function(*cluster);
}

std::shared_ptr<ClusterT<BaseTransfer>> FindCluster(
    const std::function<bool(ClusterT<BaseTransfer>&)>& matches) {
  // Walks the registry itself, so matches must not register or prune clusters: either can
  // invalidate the iteration.
  for (const auto& entry : Registry()) {
    std::shared_ptr<ClusterT<BaseTransfer>> cluster = entry.lock();
    if (cluster != nullptr && matches(*cluster)) return cluster;
  }
  return nullptr;
}

void RegisterCluster(const std::shared_ptr<ClusterT<BaseTransfer>>& cluster) {
  Registry().push_back(cluster);
}

void PruneClusters() {
  auto& registry = Registry();
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [](const auto& entry) { return entry.expired(); }),
                 registry.end());
}

// Counts clusters already gone but not yet pruned.
size_t RegisteredClusterCount() {
  return Registry().size();
}

void SetHeartbeatInterval(int32_t seconds) {
  gHeartbeatInterval.store(seconds);
  // The margin over the interval is at least 4: 7 gives 7 + max(4, 4) = 11, 20 gives 20 + max(11,
  // 4) = 31.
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
