#include "net/TunnelCheckGate.h"

#include <utility>

#include "net/util/PartyAddress.h"

TunnelCheckGate::Target TunnelCheckGate::TargetOf(const PeerID& id, const SockAddr& address,
                                                  TRANSPORT transport) {
  const bool relayed = transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
  return {address, transport, relayed ? id : PeerID()};
}

void TunnelCheckGate::Forget(std::map<Ask, Held>::iterator held) {
  const SockAddr host = PartyAddressOf(std::get<1>(held->first));
  const auto ofHost = heldOfHost_.find(host);
  if (ofHost != heldOfHost_.end()) {
    ofHost->second.erase({held->second.since, held->first});
    if (ofHost->second.empty()) heldOfHost_.erase(ofHost);
  }
  held_.erase(held);
}

TunnelCheckGate::Verdict TunnelCheckGate::MayStart(const PeerID& id, const SockAddr& address,
                                                   TRANSPORT transport, int64_t second) {
  std::erase_if(underWay_, [](const auto& entry) { return entry.second.expired(); });
  if (underWay_.count(TargetOf(id, address, transport)) != 0) return Verdict::kTargetBusy;
  if (second != second_) {
    second_ = second;
    ofHost_.clear();
    for (auto held = held_.begin(); held != held_.end();) {
      const auto next = std::next(held);
      if (second - held->second.asked > kForgetHeldAfter) Forget(held);
      held = next;
    }
  }
  const SockAddr host = PartyAddressOf(address);
  const auto checks = ofHost_.find(host);
  const size_t started = checks != ofHost_.end() ? checks->second : 0;
  const Ask ask{id, address, transport};
  const auto held = held_.find(ask);
  const int64_t since = held != held_.end() ? held->second.since : second;
  // The places left this second go first to those held back before this one.
  size_t earlier = 0;
  if (started < kChecksPerHostSecond) {
    const auto ofHost = heldOfHost_.find(host);
    if (ofHost != heldOfHost_.end()) {
      for (const auto& [heldSince, heldAsk] : ofHost->second) {
        if (heldSince >= since || earlier == kChecksPerHostSecond - started) break;
        ++earlier;
      }
    }
    if (earlier < kChecksPerHostSecond - started) return Verdict::kStart;
  }
  if (held != held_.end()) {
    held->second.asked = second;
  } else if (held_.size() < kMaxHeld) {
    auto& ofHost = heldOfHost_[host];
    if (ofHost.size() < kMaxHeldOfHost) {
      held_.emplace(ask, Held{second, second});
      ofHost.emplace(second, ask);
    }
  }
  return Verdict::kHostRate;
}

void TunnelCheckGate::Started(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                              std::weak_ptr<const void> check) {
  ++ofHost_[PartyAddressOf(address)];
  underWay_[TargetOf(id, address, transport)] = std::move(check);
  const auto held = held_.find(Ask{id, address, transport});
  if (held != held_.end()) Forget(held);
}
