/*
 * Stores an IPv4 or IPv6 address with port and address in network byte order, converting
 * host-order values on the way in and out. The family field decides which union member is used.
 */
#include "net/utp3/SockAddr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace Utp3 {

SockAddr SockAddr::FromIpv4(uint32_t address, uint16_t port) {
  SockAddr result;
  result.v4.sin_family = AF_INET;
  result.v4.sin_port = htons(port);
  result.v4.sin_addr.s_addr = htonl(address);
  return result;
}

bool SockAddr::Assign(const sockaddr* address, size_t length) {
  if (address == nullptr || length < sizeof(sa_family_t) ||
      (address->sa_family != AF_INET && address->sa_family != AF_INET6))
    return false;
  *this = SockAddr();
  // The object was cleared first, so a short input leaves zeros behind it, and address must not
  // point into this object. Longer input is cut to the union's size.
  std::memcpy(&v6, address, std::min(length, sizeof(v6)));
  return true;
}

uint16_t SockAddr::Port() const {
  if (Family() == AF_INET) return ntohs(v4.sin_port);
  if (Family() == AF_INET6) return ntohs(v6.sin6_port);
  return 0xFFFF;
}

void SockAddr::SetPort(uint16_t port) {
  if (Family() == AF_INET)
    v4.sin_port = htons(port);
  else if (Family() == AF_INET6)
    v6.sin6_port = htons(port);
}

bool SockAddr::operator==(const SockAddr& other) const {
  if (Family() != other.Family()) return false;
  if (Family() == AF_INET)
    return v4.sin_port == other.v4.sin_port && v4.sin_addr.s_addr == other.v4.sin_addr.s_addr;
  if (Family() == AF_INET6)
    return v6.sin6_port == other.v6.sin6_port &&
           std::memcmp(&v6.sin6_addr, &other.v6.sin6_addr, sizeof(in6_addr)) == 0;
  // Two unspecified addresses are equal; another unsupported family does not even equal itself.
  return Family() == AF_UNSPEC;
}

}  // namespace Utp3
