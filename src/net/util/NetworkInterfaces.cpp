#include "net/util/NetworkInterfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "logging/Log.h"

namespace {

// The address of an interface entry; family none for other kinds.
SockAddr FromSystemAddress(const sockaddr* address) {
  if (address == nullptr) return SockAddr();
  if (address->sa_family == AF_INET) {
    const auto* ipv4 = reinterpret_cast<const sockaddr_in*>(address);
    return SockAddr(ntohl(ipv4->sin_addr.s_addr), 0);
  }
  if (address->sa_family == AF_INET6) {
    const auto* ipv6 = reinterpret_cast<const sockaddr_in6*>(address);
    uint8_t bytes[SockAddr::kAddressSize];
    memcpy(bytes, ipv6->sin6_addr.s6_addr, sizeof(bytes));
    return SockAddr(bytes, 0);
  }
  return SockAddr();
}

}  // namespace

std::vector<NetworkInterfaceAddress> NetworkInterfaces::List() {
  std::vector<NetworkInterfaceAddress> interfaces;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    const int error = errno;
    LogAlways("failed to list network interfaces: %d (%s)", error, strerror(error));
    return interfaces;
  }
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    const SockAddr address = FromSystemAddress(entry->ifa_addr);
    if (address.GetFamily() == SockAddr::kFamilyNone || entry->ifa_name == nullptr) continue;
    interfaces.push_back({entry->ifa_name, address});
  }
  freeifaddrs(list);
  return interfaces;
}

SockAddr NetworkInterfaces::GetBindAddress(const std::string& name,
                                           const std::vector<NetworkInterfaceAddress>& interfaces) {
  SockAddr found;
  for (const NetworkInterfaceAddress& entry : interfaces) {
    if (entry.name != name) continue;
    if (entry.address.GetFamily() == SockAddr::kFamilyIPv4) return entry.address;
    if (found.GetFamily() == SockAddr::kFamilyNone) found = entry.address;
  }
  return found;
}
