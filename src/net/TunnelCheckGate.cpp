#include "net/TunnelCheckGate.h"

#include <utility>

#include "net/util/PartyAddress.h"

TunnelCheckGate::Target TunnelCheckGate::TargetOf(const PeerID& id, const SockAddr& address,
                                                  TRANSPORT transport) {
  const bool relayed = transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
  return {address, transport, relayed ? id : PeerID()};
}

TunnelCheckGate::Verdict TunnelCheckGate::MayStart(const PeerID& id, const SockAddr& address,
                                                   TRANSPORT transport, int64_t second) {
  std::erase_if(underWay_, [](const auto& entry) { return entry.second.expired(); });
  if (underWay_.count(TargetOf(id, address, transport)) != 0) return Verdict::kTargetBusy;
  if (second != second_) {
    second_ = second;
    ofHost_.clear();
  }
  const auto checks = ofHost_.find(PartyAddressOf(address));
  if (checks != ofHost_.end() && checks->second >= kChecksPerHostSecond) return Verdict::kHostRate;
  return Verdict::kStart;
}

void TunnelCheckGate::Started(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                              std::weak_ptr<const void> check) {
  ++ofHost_[PartyAddressOf(address)];
  underWay_[TargetOf(id, address, transport)] = std::move(check);
}
