#include "net/RelayServerPendingConnects.h"

#include <iterator>
#include <utility>

namespace RelayServer {

bool PendingConnects::Add(IncomingConnection* requester, const Relay::ConnectionID& target,
                          bool console) {
  auto& own = byLink_[requester];
  if (own.count(target) != 0) return true;
  if (count_ >= total_) {
    if (own.empty()) byLink_.erase(requester);
    return false;
  }
  List& list = console ? console_ : byTarget_[target.peer];
  list.push_back({requester, target});
  own.emplace(target, Place{&list, std::prev(list.end())});
  ++count_;
  ++steps_;
  return true;
}

std::vector<PendingConnectRequest> PendingConnects::TakeList(List& list) {
  std::vector<PendingConnectRequest> taken(list.begin(), list.end());
  for (const PendingConnectRequest& request : taken) {
    ++steps_;
    auto own = byLink_.find(request.requester);
    own->second.erase(request.target);
    if (own->second.empty()) byLink_.erase(own);
  }
  count_ -= taken.size();
  list.clear();
  return taken;
}

std::vector<PendingConnectRequest> PendingConnects::TakeFor(const PeerID& peer) {
  auto found = byTarget_.find(peer);
  if (found == byTarget_.end()) return {};
  std::vector<PendingConnectRequest> taken = TakeList(found->second);
  byTarget_.erase(found);
  return taken;
}

std::vector<PendingConnectRequest> PendingConnects::TakeConsole() {
  return TakeList(console_);
}

void PendingConnects::Erase(const Place& place) {
  ++steps_;
  const PeerID peer = place.at->target.peer;
  place.list->erase(place.at);
  --count_;
  if (place.list != &console_ && place.list->empty()) byTarget_.erase(peer);
}

void PendingConnects::Cancel(const IncomingConnection* requester,
                             const Relay::ConnectionID& target) {
  auto own = byLink_.find(requester);
  if (own == byLink_.end()) return;
  auto request = own->second.find(target);
  if (request == own->second.end()) return;
  Erase(request->second);
  own->second.erase(request);
  if (own->second.empty()) byLink_.erase(own);
}

void PendingConnects::RemoveLink(const IncomingConnection* requester) {
  auto own = byLink_.find(requester);
  if (own == byLink_.end()) return;
  for (const auto& [target, place] : own->second) Erase(place);
  byLink_.erase(own);
}

void PendingConnects::Clear() {
  byTarget_.clear();
  console_.clear();
  byLink_.clear();
  count_ = 0;
}

size_t PendingConnects::CountOf(const IncomingConnection* requester) const {
  auto own = byLink_.find(requester);
  return own != byLink_.end() ? own->second.size() : 0;
}

}  // namespace RelayServer
