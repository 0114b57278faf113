/*
 * Brings IPv4 and IPv6 peers to one 16-byte form, so that equality is a byte comparison plus the
 * port, and goes back to a sockaddr or text through SockAddr.
 */
#include "net/UtpAddress.h"

#include <netinet/in.h>

#include <cstring>

#include "net/util/SockAddr.h"

namespace {

constexpr uint8_t kUtpMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

}  // namespace

UtpAddress UtpAddress::FromSockaddr(const sockaddr* address, socklen_t length) {
  UtpAddress result;
  if (address == nullptr) return result;
  // SockAddr::FromSockaddr is given no length, so a structure too short for its family is turned
  // away before its address is read.
  if ((address->sa_family == AF_INET && length < static_cast<socklen_t>(sizeof(sockaddr_in))) ||
      (address->sa_family == AF_INET6 && length < static_cast<socklen_t>(sizeof(sockaddr_in6)))) {
    return result;
  }
  const SockAddr value = SockAddr::FromSockaddr(address);
  if (value.GetFamily() == SockAddr::kFamilyNone) return result;
  const SockAddr mapped = value.GetFamily() == SockAddr::kFamilyIPv4 ? value.ToV4Mapped() : value;
  std::memcpy(result.bytes, mapped.GetAddress(), sizeof(result.bytes));
  result.port = value.GetPort();
  return result;
}

bool UtpAddress::IsV4Mapped() const {
  return std::memcmp(bytes, kUtpMappedPrefix, sizeof(kUtpMappedPrefix)) == 0;
}

socklen_t UtpAddress::ToSockaddr(sockaddr_storage* out) const {
  return SockAddr::FromIPv6(bytes, port).ToSockaddr(out);
}

std::string UtpAddress::ToString() const {
  return SockAddr::FromIPv6(bytes, port).ToString();
}

bool UtpAddress::operator==(const UtpAddress& other) const {
  return port == other.port && std::memcmp(bytes, other.bytes, sizeof(bytes)) == 0;
}
