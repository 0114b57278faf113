#pragma once

#include "net/util/SockAddr.h"
#include "util/PartyShares.h"

// The party an address belongs to in the tables outside parties fill: the
// address without its port, an IPv4-mapped one as IPv4, of IPv6 its
// network (kIpv6PartyBytes), so that one subscriber's many addresses are
// one party.
inline SockAddr PartyAddressOf(const SockAddr& address) {
  if (address.IsV4Mapped()) {
    SockAddr party = address.ToV4();
    party.SetPort(0);
    return party;
  }
  if (address.GetFamily() == SockAddr::kFamilyIPv6)
    return address.NetworkPart(static_cast<int>(kIpv6PartyBytes * 8));
  SockAddr party = address;
  party.SetPort(0);
  return party;
}
