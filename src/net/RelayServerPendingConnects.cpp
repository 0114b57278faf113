#include "net/RelayServerPendingConnects.h"

#include <iterator>
#include <utility>

namespace RelayServer {

SockAddr PendingConnects::SourceKey(const SockAddr& source) {
  SockAddr key = source.IsV4Mapped() ? source.ToV4() : source;
  key.SetPort(0);
  return key;
}

void PendingConnects::Uncount(const SockAddr& source) {
  auto found = bySource_.find(source);
  if (found != bySource_.end() && --found->second == 0) bySource_.erase(found);
}

bool PendingConnects::Add(IncomingConnection* requester, const Relay::ConnectionID& target,
                          bool console, const SockAddr& source) {
  auto& own = byLink_[requester];
  if (own.count(target) != 0) return true;
  const SockAddr key = SourceKey(source);
  if (count_ >= total_ || CountFrom(key) >= perSource_) {
    if (own.empty()) byLink_.erase(requester);
    return false;
  }
  ++bySource_[key];
  List& list = console ? console_ : byTarget_[target.peer];
  list.push_back({requester, target, key});
  own.emplace(target, Place{&list, std::prev(list.end())});
  ++count_;
  ++steps_;
  return true;
}

std::vector<PendingConnectRequest> PendingConnects::TakeList(List& list) {
  std::vector<PendingConnectRequest> taken(list.begin(), list.end());
  for (const PendingConnectRequest& request : taken) {
    ++steps_;
    Uncount(request.source);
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
  Uncount(place.at->source);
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
  bySource_.clear();
  count_ = 0;
}

size_t PendingConnects::CountOf(const IncomingConnection* requester) const {
  auto own = byLink_.find(requester);
  return own != byLink_.end() ? own->second.size() : 0;
}

size_t PendingConnects::CountFrom(const SockAddr& source) const {
  auto found = bySource_.find(SourceKey(source));
  return found != bySource_.end() ? found->second : 0;
}

}  // namespace RelayServer
