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

// The block an address party lies in (kIpv6BlockBytes of IPv6, kIpv4BlockBits
// of IPv4): one holder's addresses past the least one is given.
struct AddressBlockOf {
  SockAddr operator()(const SockAddr& party) const {
    if (party.GetFamily() != SockAddr::kFamilyIPv6)
      return party.NetworkPart(static_cast<int>(kIpv4BlockBits));
    if (party.IsV4Mapped()) return party.NetworkPart(static_cast<int>(96 + kIpv4BlockBits));
    return party.NetworkPart(static_cast<int>(kIpv6BlockBytes * 8));
  }
};

// The rule of a table whose parties are addresses (PartyAddressOf).
using AddressShares = PartyShares<SockAddr, AddressBlockOf>;
