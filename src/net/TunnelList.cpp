/*
 * Orders tunnels once, on insertion, and later finds them by address alone, so a tunnel whose rank
 * changed would keep its place until removed and inserted again.
 */
#include "net/TunnelList.h"

#include <algorithm>

#include "net/TunnelConnection.h"

void TunnelList::Insert(std::shared_ptr<TunnelConnection> tunnel) {
  // A halving search over the list, as std::lower_bound walks a list.
  const auto place = std::lower_bound(tunnels_.begin(), tunnels_.end(), tunnel,
                                      [](const std::shared_ptr<TunnelConnection>& listed,
                                         const std::shared_ptr<TunnelConnection>& added) {
                                        // Strictly greater, so the search stops at an equal: a new
                                        // tunnel ranked 3 goes to index 1 of 5, 3, 3.
                                        return listed->CompareOrder(*added) > 0;
                                      });
  tunnels_.insert(place, std::move(tunnel));
}

std::shared_ptr<TunnelConnection> TunnelList::Remove(const TunnelConnection* tunnel) {
  const auto found = std::find_if(tunnels_.begin(), tunnels_.end(),
                                  [tunnel](const auto& listed) { return listed.get() == tunnel; });
  if (found == tunnels_.end()) return nullptr;
  // Moved out before the erase, which would otherwise drop the list's reference.
  std::shared_ptr<TunnelConnection> removed = std::move(*found);
  tunnels_.erase(found);
  return removed;
}

bool TunnelList::Contains(const TunnelConnection* tunnel) const {
  return std::any_of(tunnels_.begin(), tunnels_.end(),
                     [tunnel](const auto& listed) { return listed.get() == tunnel; });
}
