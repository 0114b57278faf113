#include "net/TunnelList.h"

#include <algorithm>

#include "net/TunnelConnection.h"

void TunnelList::Insert(std::shared_ptr<TunnelConnection> tunnel) {
  // A halving search over the list, as std::lower_bound walks a list.
  const auto place = std::lower_bound(tunnels_.begin(), tunnels_.end(), tunnel,
                                      [](const std::shared_ptr<TunnelConnection>& listed,
                                         const std::shared_ptr<TunnelConnection>& added) {
                                        return listed->CompareOrder(*added) > 0;
                                      });
  tunnels_.insert(place, std::move(tunnel));
}
