#include "net/RelayServerPendingConnects.h"

#include <iterator>
#include <utility>

#include "net/util/PartyAddress.h"

namespace RelayServer {

SockAddr PendingConnects::SourceKey(const SockAddr& source) {
  return PartyAddressOf(source);
}

void PendingConnects::Uncount(const PendingConnectRequest& request) {
  shares_.Remove(request.source, request.sequence);
  auto found = bySource_.find(request.source);
  if (found == bySource_.end()) return;
  found->second.erase(request.sequence);
  if (found->second.empty()) bySource_.erase(found);
}

bool PendingConnects::Add(IncomingConnection* requester, const Relay::ConnectionID& target,
                          bool console, const SockAddr& source,
                          std::optional<PendingConnectRequest>* gaveWay) {
  if (auto own = byLink_.find(requester); own != byLink_.end() && own->second.count(target) != 0) {
    return true;
  }
  const SockAddr key = SourceKey(source);
  const AddressShares::Verdict verdict = shares_.Consider(key, AddressShares::NowMs());
  if (!verdict.admit) return false;
  if (verdict.givesWay) {
    const Place oldest = bySource_[*verdict.givesWay].at(verdict.entry);
    *gaveWay = *oldest.at;
    Remove(oldest);
  }
  const uint64_t sequence = nextSequence_++;
  // Sequences order the requests of one millisecond.
  shares_.Add(key, sequence, AddressShares::NowMs());
  List& list = console ? console_ : byTarget_[target.peer];
  list.push_back({requester, target, key, sequence});
  const Place place{&list, std::prev(list.end())};
  byLink_[requester].emplace(target, place);
  bySource_[key].emplace(sequence, place);
  ++steps_;
  return true;
}

void PendingConnects::Remove(const Place& place) {
  const PendingConnectRequest request = *place.at;
  Erase(place);
  auto own = byLink_.find(request.requester);
  if (own == byLink_.end()) return;
  own->second.erase(request.target);
  if (own->second.empty()) byLink_.erase(own);
}

std::vector<PendingConnectRequest> PendingConnects::TakeList(List& list) {
  std::vector<PendingConnectRequest> taken(list.begin(), list.end());
  for (const PendingConnectRequest& request : taken) {
    ++steps_;
    Uncount(request);
    auto own = byLink_.find(request.requester);
    own->second.erase(request.target);
    if (own->second.empty()) byLink_.erase(own);
  }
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
  Uncount(*place.at);
  place.list->erase(place.at);
  if (place.list != &console_ && place.list->empty()) byTarget_.erase(peer);
}

void PendingConnects::Cancel(const IncomingConnection* requester,
                             const Relay::ConnectionID& target) {
  auto own = byLink_.find(requester);
  if (own == byLink_.end()) return;
  auto request = own->second.find(target);
  if (request == own->second.end()) return;
  Remove(request->second);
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
  shares_.Clear();
}

size_t PendingConnects::CountOf(const IncomingConnection* requester) const {
  auto own = byLink_.find(requester);
  return own != byLink_.end() ? own->second.size() : 0;
}

size_t PendingConnects::CountFrom(const SockAddr& source) const {
  return shares_.CountOf(SourceKey(source));
}

}  // namespace RelayServer
