#pragma once

#include <array>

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

// The blocks an address party lies in, the provider's and then the holder's
// (of IPv6 kIpv6ProviderBytes and kIpv6BlockBytes, of IPv4 kIpv4ProviderBits
// and kIpv4BlockBits): one holder's addresses past the least one is given.
struct AddressBlockOf {
  std::array<SockAddr, 2> operator()(const SockAddr& party) const {
    if (party.GetFamily() != SockAddr::kFamilyIPv6 || party.IsV4Mapped()) {
      const int skipped = party.GetFamily() == SockAddr::kFamilyIPv6 ? 96 : 0;
      return {party.NetworkPart(skipped + static_cast<int>(kIpv4ProviderBits)),
              party.NetworkPart(skipped + static_cast<int>(kIpv4BlockBits))};
    }
    return {party.NetworkPart(static_cast<int>(kIpv6ProviderBytes * 8)),
            party.NetworkPart(static_cast<int>(kIpv6BlockBytes * 8))};
  }
};

// The rule of a table whose parties are addresses (PartyAddressOf).
using AddressShares = PartyShares<SockAddr, AddressBlockOf>;
