#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace Utp3 {

// The engine's address: the system's IPv4 or IPv6 socket address in one
// 28-byte union, handed to the kernel as it stands. Compared by family,
// port and address only (not the IPv6 flow information or scope).
struct SockAddr {
  union {
    sockaddr generic;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };

  SockAddr() : v6{} {}
  // IPv4 from host-order address and port.
  static SockAddr FromIpv4(uint32_t address, uint16_t port);
  // From a system address; false, this left unchanged, for another family.
  bool Assign(const sockaddr* address, size_t length);

  int Family() const { return generic.sa_family; }
  bool IsIp() const { return Family() == AF_INET || Family() == AF_INET6; }
  // Host order; 0xFFFF for an address that is neither IPv4 nor IPv6.
  uint16_t Port() const;
  // Host order; other families are left unchanged.
  void SetPort(uint16_t port);
  socklen_t Length() const {
    return Family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  }

  bool operator==(const SockAddr& other) const;
};
static_assert(sizeof(SockAddr) == 28);

}  // namespace Utp3
