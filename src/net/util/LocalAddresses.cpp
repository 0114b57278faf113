/*
 * Finds the machine's own addresses, netmask, likely gateway and hardware address. A bind address
 * chosen by NetworkInterfaces takes precedence; otherwise the functions walk an InterfaceTable
 * built for that one call. The address getters report "none" as an any-address instead of an
 * error, which HasAddress tells apart, and the IPv4 helpers build on them with 0 for "none".
 */
#include "net/util/LocalAddresses.h"

#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "net/util/NetworkInterfaces.h"
#include "util/posix/InterfaceTable.h"

namespace {

// A non-zero IPv4 address, or another family's address other than ::.
bool HasAddress(const SockAddr& address) {
  if (address.GetFamily() == SockAddr::kFamilyIPv4) return address.GetIPv4() != 0;
  return address.CompareAddressBytes(SockAddr::Any(true)) != 0;
}

int SystemFamily(uint8_t family) {
  return family == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6;
}

uint8_t FamilyOf(const sockaddr* address) {
  // An interface entry may come without an address; it gets the none family here, so loops looking
  // for IPv4 or IPv6 pass over it.
  if (address == nullptr) return SockAddr::kFamilyNone;
  if (address->sa_family == AF_INET) return SockAddr::kFamilyIPv4;
  if (address->sa_family == AF_INET6) return SockAddr::kFamilyIPv6;
  return SockAddr::kFamilyNone;
}

}  // namespace

SockAddr GetBindAddress() {
  const SockAddr ipv4 = NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv4);
  if (HasAddress(ipv4)) return ipv4;
  return NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv6);
}

SockAddr GetLocalAddress(uint8_t family) {
  const SockAddr bound = NetworkInterfaces::BindAddress(family);
  if (HasAddress(bound)) return bound;
  // Checked after the bind address, which is returned whether or not a socket of the family can be
  // opened.
  if (!CanOpenDatagramSocket(SystemFamily(family))) return SockAddr::Any(true);
  const InterfaceTable table;
  for (const ifaddrs* entry = table.First(); entry != nullptr; entry = entry->ifa_next) {
    if (FamilyOf(entry->ifa_addr) != family || (entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const SockAddr address = SockAddr::FromSockaddr(entry->ifa_addr);
    if (!HasAddress(address)) continue;
    return family == SockAddr::kFamilyIPv4 ? SockAddr::FromIPv4(address.GetIPv4(), 0)
                                           : SockAddr::FromIPv6(address.GetAddress(), 0);
  }
  return SockAddr::Any(true);
}

SockAddr GetAnyLocalAddress() {
  const SockAddr ipv4 = GetLocalAddress(SockAddr::kFamilyIPv4);
  if (HasAddress(ipv4)) return ipv4;
  return GetLocalAddress(SockAddr::kFamilyIPv6);
}

uint32_t GetLocalIPv4() {
  const SockAddr local = GetLocalAddress(SockAddr::kFamilyIPv4);
  // A failed search returns the IPv6 any-address even when IPv4 was asked for, so the family is
  // checked before the IPv4 value is read.
  return local.GetFamily() == SockAddr::kFamilyIPv4 ? local.GetIPv4() : 0;
}

uint32_t GetNetmask(uint32_t ipv4) {
  constexpr uint32_t kFallback = 0xFFFFFF00;
  const SockAddr wanted(ipv4 != 0 ? ipv4 : GetLocalIPv4(), 0);
  const InterfaceTable table;
  for (const ifaddrs* entry = table.First(); entry != nullptr; entry = entry->ifa_next) {
    if (FamilyOf(entry->ifa_addr) != SockAddr::kFamilyIPv4) continue;
    if (SockAddr::FromSockaddr(entry->ifa_addr) != wanted || entry->ifa_netmask == nullptr) {
      continue;
    }
    const SockAddr mask = SockAddr::FromSockaddr(entry->ifa_netmask);
    if (mask.GetFamily() == SockAddr::kFamilyIPv4 || mask.IsV4Mapped()) return mask.GetIPv4();
  }
  // Also the answer when the table cannot be read, which looks the same as no interface holding
  // the address.
  return kFallback;
}

uint32_t GuessGateway(uint32_t ipv4) {
  const uint32_t local = ipv4 != 0 ? ipv4 : GetLocalIPv4();
  return (local & GetNetmask(local)) | 1;
}

bool ListLocalAddresses(uint8_t family, std::vector<SockAddr>* addresses) {
  const InterfaceTable table;
  // Separates an unreadable table from one without addresses of the family, which returns true and
  // appends nothing.
  if (!table.Ok()) return false;
  for (const ifaddrs* entry = table.First(); entry != nullptr; entry = entry->ifa_next) {
    if (FamilyOf(entry->ifa_addr) == family) {
      addresses->push_back(SockAddr::FromSockaddr(entry->ifa_addr));
    }
  }
  return true;
}

bool IsIPv6Installed() {
  return true;
}

bool GetMacAddress(uint8_t out[6]) {
  // Linux has no fixed first interface name: "en0" when a machine has one,
  // else the first name in byte order, for an identity that stays put.
  std::map<std::string, std::array<uint8_t, 6>> candidates;
  const InterfaceTable table;
  for (const ifaddrs* entry = table.First(); entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    // Other link types have addresses of other lengths, which would not fit the 6-byte result.
    if (link->sll_halen != 6) continue;
    std::array<uint8_t, 6> bytes;
    memcpy(bytes.data(), link->sll_addr, bytes.size());
    const bool en0 = strcmp(entry->ifa_name, "en0") == 0;
    // All-zero addresses, such as that of the loopback interface, are no use as an identity; "en0"
    // is exempt and is taken even then.
    if (!en0 && bytes == std::array<uint8_t, 6>{}) continue;
    // The map sorts by name, so its first element is the fallback: "eth0" goes before "wlan0"
    // whatever the table's order. A second entry of the same name is ignored.
    candidates.emplace(entry->ifa_name, bytes);
  }
  if (candidates.empty()) return false;
  const auto en0 = candidates.find("en0");
  const std::array<uint8_t, 6>& chosen =
      en0 != candidates.end() ? en0->second : candidates.begin()->second;
  memcpy(out, chosen.data(), chosen.size());
  return true;
}
