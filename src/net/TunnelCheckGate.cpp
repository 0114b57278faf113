/*
 * Decides when a tunnel check may go out and queues those refused for their host's rate. MayStart
 * only gives a verdict and perhaps a place in the queue; the host's count and the busy mark change
 * in Started, which has to follow each start for the limits to hold. The held asks are kept twice,
 * by ask and by host and order, and both maps must change together.
 */
#include "net/TunnelCheckGate.h"

#include <utility>
#include <vector>

#include "net/util/PartyAddress.h"

TunnelCheckGate::Target TunnelCheckGate::TargetOf(const PeerID& id, const SockAddr& address,
                                                  TRANSPORT transport) {
  // Two ids at one direct address share a target, while behind a relay each id has its own.
  const bool relayed = transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
  return {address, transport, relayed ? id : PeerID()};
}

void TunnelCheckGate::Forget(std::map<Ask, Order>::iterator held) {
  const SockAddr host = PartyAddressOf(std::get<1>(held->first));
  const auto ofHost = heldOfHost_.find(host);
  if (ofHost != heldOfHost_.end()) {
    ofHost->second.erase(held->second);
    if (ofHost->second.empty()) heldOfHost_.erase(ofHost);
  }
  held_.erase(held);
}

void TunnelCheckGate::BeginSecond(int64_t second) {
  // Expired checks are swept on every call, not just when the second changes, so a target is free
  // as soon as its check is gone.
  std::erase_if(underWay_, [](const auto& entry) { return entry.second.expired(); });
  if (second == second_) return;
  second_ = second;
  ofHost_.clear();
}

bool TunnelCheckGate::Busy(const Ask& ask) const {
  const auto& [id, address, transport] = ask;
  return underWay_.count(TargetOf(id, address, transport)) != 0;
}

TunnelCheckGate::Verdict TunnelCheckGate::MayStart(const PeerID& id, const SockAddr& address,
                                                   TRANSPORT transport, int64_t second) {
  BeginSecond(second);
  const Ask ask{id, address, transport};
  if (Busy(ask)) return Verdict::kTargetBusy;
  const SockAddr host = PartyAddressOf(address);
  const auto checks = ofHost_.find(host);
  const size_t started = checks != ofHost_.end() ? checks->second : 0;
  const auto held = held_.find(ask);
  // The places left this second go first to those held back before this
  // one that can start (StartDue gives them out at the start of a second,
  // but a peer may ask before it runs).
  if (started < kChecksPerHostSecond) {
    // With 4 of 6 started, 2 places are left: two earlier held asks that could start now refuse
    // this one, a single one does not.
    const size_t left = kChecksPerHostSecond - started;
    size_t earlier = 0;
    const auto ofHost = heldOfHost_.find(host);
    if (ofHost != heldOfHost_.end()) {
      for (const auto& [order, heldAsk] : ofHost->second) {
        if ((held != held_.end() && order >= held->second) || earlier == left) break;
        if (!Busy(heldAsk)) ++earlier;
      }
    }
    if (earlier < left) return Verdict::kStart;
  }
  if (held == held_.end() && held_.size() < kMaxHeld) {
    auto& ofHost = heldOfHost_[host];
    if (ofHost.size() < kMaxHeldOfHost) {
      held_.emplace(ask, nextOrder_);
      ofHost.emplace(nextOrder_, ask);
      ++nextOrder_;
    }
  }
  return Verdict::kHostRate;
}

void TunnelCheckGate::StartDue(int64_t second, const Starter& start) {
  BeginSecond(second);
  for (auto ofHost = heldOfHost_.begin(); ofHost != heldOfHost_.end();) {
    // Copied because Forget may erase this host's entry, which is also why the loop goes on by
    // upper_bound.
    const SockAddr host = ofHost->first;
    // A copy: starting a check changes the maps, and may report at once.
    std::vector<Ask> queue;
    queue.reserve(ofHost->second.size());
    for (const auto& [order, ask] : ofHost->second) queue.push_back(ask);
    for (const Ask& ask : queue) {
      // Looked up anew for each ask, since start uses up a place only when it leads to Started.
      const auto checks = ofHost_.find(host);
      if (checks != ofHost_.end() && checks->second >= kChecksPerHostSecond) break;
      const auto held = held_.find(ask);
      if (held == held_.end() || Busy(ask)) continue;
      Forget(held);
      const auto& [id, address, transport] = ask;
      start(id, address, transport);
    }
    ofHost = heldOfHost_.upper_bound(host);
  }
}

void TunnelCheckGate::Started(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                              std::weak_ptr<const void> check) {
  ++ofHost_[PartyAddressOf(address)];
  underWay_[TargetOf(id, address, transport)] = std::move(check);
  const auto held = held_.find(Ask{id, address, transport});
  if (held != held_.end()) Forget(held);
}
