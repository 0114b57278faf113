#include "scale/Scaleout.h"

namespace Scaleout {

void ForEachCluster(const std::function<void(ClusterT<BaseTransfer>&)>&) {
  LogDebug(0x8000, "CL: clusters are not built yet, none to visit");
}

}  // namespace Scaleout
