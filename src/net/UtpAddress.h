#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

// A uTP peer address: 16 address bytes (IPv4 held IPv4-mapped) and a port in
// host order. Plain value; compared by all 16 bytes and the port.
struct UtpAddress {
  uint8_t bytes[16] = {};
  uint16_t port = 0;

  // An AF_INET or AF_INET6 address; any other gives ::, port 0.
  static UtpAddress FromSockaddr(const sockaddr* address, socklen_t length);
  // A sockaddr_in (16 bytes) for a mapped address, else a sockaddr_in6 (28).
  socklen_t ToSockaddr(sockaddr_storage* out) const;
  bool IsV4Mapped() const;
  // "1.2.3.4:5" or "[::1]:5".
  std::string ToString() const;

  bool operator==(const UtpAddress& other) const;
};
