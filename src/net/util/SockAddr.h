#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// A socket address value: 16 address bytes in network order, a port in host
// order, an IPv6 scope id (never compared, never printed) and a family byte. An IPv4 address is
// held in the IPv4-mapped layout (ten zero bytes, FF FF, then its four bytes). The family codes are
// the value's own and do not follow the platform's AF_ constants. Owns nothing; copied freely
// between threads.
class SockAddr {
 public:
  static constexpr uint8_t kFamilyNone = 0;
  static constexpr uint8_t kFamilyIPv4 = 2;
  static constexpr uint8_t kFamilyInProcess = 6;
  static constexpr uint8_t kFamilyIPv6 = 28;
  static constexpr size_t kAddressSize = 16;
  // The longest compact form: kind byte, 16 address bytes and the port.
  static constexpr size_t kMaxCompactSize = 19;

  // Family none, the address ::, port 0.
  SockAddr() = default;
  // ipv4 has its first octet in the most significant byte.
  SockAddr(uint32_t ipv4, uint16_t port);
  // Family IPv6, also when the bytes are IPv4-mapped.
  SockAddr(const uint8_t (&address)[kAddressSize], uint16_t port);

  // Port 0, scope 0: "::" of family IPv6 when ipv6 is set, else the mapped
  // 0.0.0.0 of family IPv4.
  static SockAddr Any(bool ipv6);
  // A system address, its port in network order: AF_INET gives family IPv4;
  // AF_INET6 gives family IPv6 with its scope id (an IPv4-mapped address
  // stays IPv6); any other family gives the empty value.
  static SockAddr FromSockaddr(const sockaddr* address);
  static SockAddr FromSockaddr(const sockaddr_storage& address);
  // The system address for bind and connect: a sockaddr_in for family IPv4,
  // a sockaddr_in6 with the scope id for any other family. Its length.
  socklen_t ToSockaddr(sockaddr_storage* out) const;

  // Same family, address bytes and port; the scope is not compared.
  bool operator==(const SockAddr& other) const;
  bool operator!=(const SockAddr& other) const { return !(*this == other); }

  const uint8_t* GetAddress() const { return address_; }
  uint16_t GetPort() const { return port_; }
  void SetPort(uint16_t port) { port_ = port; }
  uint32_t GetScope() const { return scope_; }
  uint8_t GetFamily() const { return family_; }

  // Family IPv6, the first ten bytes zero and the next two 0xFF.
  bool IsV4Mapped() const;
  // The family-IPv4 form of an IPv4 or IPv4-mapped value (same port). Any
  // other value is reported with AssertFailed and gives 0.0.0.0, port 0.
  SockAddr ToV4() const;
  // The last four address bytes, the first of them in the most significant
  // byte, whatever the family.
  uint32_t GetIPv4() const;

  // Writes the compact form into out (at least kMaxCompactSize bytes): 4
  // bytes for IPv4, 16 for IPv6, the byte 6 and 16 bytes for the in-process
  // kind, each followed by the big-endian port when withPort is set. Any
  // other family writes nothing. Returns the bytes written.
  size_t ToCompact(uint8_t* out, bool withPort) const;
  // Reads a compact form of 4, 6, 16, 18, 17 or 19 bytes (0 bytes gives the
  // empty value). Any other length gives the empty value and false. The port
  // is 0 when the form has none.
  bool FromCompact(const uint8_t* bytes, size_t length);

 private:
  uint8_t address_[kAddressSize] = {};
  uint16_t port_ = 0;
  uint32_t scope_ = 0;
  uint8_t family_ = kFamilyNone;
};
