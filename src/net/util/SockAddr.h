#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class ByteVector;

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
  // :: of family IPv6; the same for every family, since IPv6 is the default.
  static SockAddr AnyFor(const SockAddr& address);
  // ipv4 in host order. The same as the constructor.
  static SockAddr FromIPv4(uint32_t ipv4, uint16_t port);
  // Family IPv6, but IPv4 for an IPv4-mapped address.
  static SockAddr FromIPv6(const uint8_t* address, uint16_t port);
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
  // The order of Compare: family number, address bytes, port.
  bool operator<(const SockAddr& other) const { return Compare(other) < 0; }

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
  // The family-IPv6 form of an IPv4 or IPv4-mapped value (same port). Any
  // other value is reported with AssertFailed and gives ::ffff:0.0.0.0, port 0.
  SockAddr ToV4Mapped() const;
  // The last four address bytes, the first of them in the most significant
  // byte, whatever the family.
  uint32_t GetIPv4() const;
  // The last four address bytes as stored (network order).
  uint32_t RawIPv4() const;

  // A non-zero port, or an address other than :: (IPv6) or 0.0.0.0 (others).
  bool IsSet() const;
  // 0.0.0.0 (also IPv4-mapped) or ::, whatever the port: no particular host.
  bool IsAnyAddress() const;
  // In 127.0.0.0/8 (also IPv4-mapped), or ::1.
  bool IsLoopback() const;
  // 169.254.0.0/16 for IPv4, fe80::/10 for IPv6.
  bool IsLinkLocal() const;
  bool IsLinkLocalV4() const;
  bool IsLinkLocalV6() const;
  // In 2001::/32, whatever the family.
  bool IsTeredo() const;
  // Private, or the in-process kind.
  bool IsLocal() const;
  // IPv6 ::1 and fe80::/9; IPv4 (also mapped) 10/8, 192.168/16, 169.254/16,
  // 172.16/12 and 127/8.
  bool IsPrivate() const;

  // Same family and address bytes; port and scope ignored.
  bool SameAddress(const SockAddr& other) const;
  // memcmp of the 16 address bytes.
  int CompareAddressBytes(const SockAddr& other) const;
  // The total order of ordered containers: family number, then address
  // bytes (their memcmp result as it is), then port (-1, 0, 1).
  int Compare(const SockAddr& other) const;
  // Whether the address lies in one of the comma-separated subnets of list
  // (an address, "/" and a prefix length of 1 to 32 or a dotted mask).
  bool MatchesSubnetList(std::string_view list) const;

  // The netmask of prefixLength bits in this value's family (IPv4 up to 32,
  // others up to 128); the empty value for 0 or above the maximum.
  SockAddr PrefixMask(int prefixLength) const;
  // This value with the bits beyond the prefix cleared and port 0; the
  // address is kept for an invalid length.
  SockAddr NetworkPart(int prefixLength) const;
  // All ones in this value's family (IPv4 or IPv6).
  SockAddr FullMask() const;
  // address AND mask when both are IPv4 or both IPv6; port 0.
  static SockAddr Masked(const SockAddr& mask, const SockAddr& address);
  // The masked address equals the (unmasked) network; families must agree.
  static bool MatchesMasked(const SockAddr& address, const SockAddr& network, const SockAddr& mask);

  // "10.0.0.1", "10.0.0.1:3838", "[fe80::1]:80", "2001:db8::1", "[::1]";
  // an IPv4-mapped IPv6 address gives family IPv4. On failure ok is false
  // and the value is :: of family IPv6, or the address with the port read
  // so far when only the port is wrong.
  static SockAddr Parse(const char* text, bool* ok = nullptr);
  static SockAddr Parse(const char* text, size_t length, bool* ok = nullptr);
  // "address/prefix": the "/" in text is replaced by a NUL. first gets the
  // address as written, last the IPv4 address with its host bits set. IPv6
  // ranges are reported with AssertFailed: last is then ::. Either pointer
  // may be null.
  static bool ParseRange(char* text, SockAddr* first, SockAddr* last);

  // The address without port: a dotted quad for IPv4, IPv6 text otherwise.
  std::string AddressToString() const;
  // With port: "10.0.0.1:80", or "[::1]:80" for every family but IPv4.
  std::string ToString() const;
  // "10.1.168.192.in-addr.arpa", or 32 reversed nibbles and "ip6.arpa".
  std::string ReverseDnsName() const;

  // Writes the compact form into out (at least kMaxCompactSize bytes): 4
  // bytes for IPv4, 16 for IPv6, the byte 6 and 16 bytes for the in-process
  // kind, each followed by the big-endian port when withPort is set. Any
  // other family writes nothing. Returns the bytes written.
  size_t ToCompact(uint8_t* out, bool withPort) const;
  // The compact form appended to out; the bytes appended.
  size_t AppendCompact(ByteVector* out, bool withPort) const;
  // The 16 address bytes and, withPort, the big-endian port, whatever the
  // family; 16 or 18.
  size_t WriteIPv6Compact(uint8_t* out, bool withPort) const;
  // Reads a compact form of 4, 6, 16, 18, 17 or 19 bytes (0 bytes gives the
  // empty value). Any other length gives the empty value and false. The port
  // is 0 when the form has none; the scope stays as it was.
  bool FromCompact(const uint8_t* bytes, size_t length);
  // The same, the scope set to 0.
  static SockAddr FromCompact(const uint8_t* bytes, size_t length, bool* ok);
  static SockAddr FromCompact(const ByteVector& bytes, bool* ok);

 private:
  uint8_t address_[kAddressSize] = {};
  uint16_t port_ = 0;
  uint32_t scope_ = 0;
  uint8_t family_ = kFamilyNone;
};

// The two addresses agree on every bit of mask.
inline bool SameSubnet(uint32_t a, uint32_t b, uint32_t mask) {
  return ((a ^ b) & mask) == 0;
}
