#include "net/util/SockAddr.h"

#include <netinet/in.h>

#include <cstring>

#include "logging/Log.h"

namespace {

constexpr size_t kMappedPrefixSize = 12;
constexpr uint8_t kMappedPrefix[kMappedPrefixSize] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

void WriteBigEndian16(uint8_t* out, uint16_t value) {
  out[0] = static_cast<uint8_t>(value >> 8);
  out[1] = static_cast<uint8_t>(value);
}

uint16_t ReadBigEndian16(const uint8_t* in) {
  return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

}  // namespace

SockAddr::SockAddr(uint32_t ipv4, uint16_t port) : port_(port), family_(kFamilyIPv4) {
  memcpy(address_, kMappedPrefix, kMappedPrefixSize);
  address_[12] = static_cast<uint8_t>(ipv4 >> 24);
  address_[13] = static_cast<uint8_t>(ipv4 >> 16);
  address_[14] = static_cast<uint8_t>(ipv4 >> 8);
  address_[15] = static_cast<uint8_t>(ipv4);
}

SockAddr::SockAddr(const uint8_t (&address)[kAddressSize], uint16_t port)
    : port_(port), family_(kFamilyIPv6) {
  memcpy(address_, address, kAddressSize);
}

SockAddr SockAddr::Any(bool ipv6) {
  if (ipv6) {
    static constexpr uint8_t kNoAddress[kAddressSize] = {};
    return SockAddr(kNoAddress, 0);
  }
  return SockAddr(0u, 0);
}

SockAddr SockAddr::FromSockaddr(const sockaddr* address) {
  SockAddr result;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    result = SockAddr(ntohl(v4->sin_addr.s_addr), ntohs(v4->sin_port));
  } else if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    memcpy(result.address_, v6->sin6_addr.s6_addr, kAddressSize);
    result.port_ = ntohs(v6->sin6_port);
    result.scope_ = v6->sin6_scope_id;
    result.family_ = kFamilyIPv6;
  }
  return result;
}

SockAddr SockAddr::FromSockaddr(const sockaddr_storage& address) {
  return FromSockaddr(reinterpret_cast<const sockaddr*>(&address));
}

socklen_t SockAddr::ToSockaddr(sockaddr_storage* out) const {
  memset(out, 0, sizeof(*out));
  if (family_ == kFamilyIPv4) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(out);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port_);
    memcpy(&v4->sin_addr.s_addr, address_ + kMappedPrefixSize, 4);
    return sizeof(sockaddr_in);
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(out);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(port_);
  memcpy(v6->sin6_addr.s6_addr, address_, kAddressSize);
  v6->sin6_scope_id = scope_;
  return sizeof(sockaddr_in6);
}

bool SockAddr::operator==(const SockAddr& other) const {
  return port_ == other.port_ && family_ == other.family_ &&
         memcmp(address_, other.address_, kAddressSize) == 0;
}

bool SockAddr::IsV4Mapped() const {
  return family_ == kFamilyIPv6 && memcmp(address_, kMappedPrefix, kMappedPrefixSize) == 0;
}

SockAddr SockAddr::ToV4() const {
  if (family_ == kFamilyIPv4) return *this;
  if (IsV4Mapped()) return SockAddr(GetIPv4(), port_);
  ASSERT_FAILED();
  return SockAddr(0u, 0);
}

uint32_t SockAddr::GetIPv4() const {
  return static_cast<uint32_t>(address_[12]) << 24 | static_cast<uint32_t>(address_[13]) << 16 |
         static_cast<uint32_t>(address_[14]) << 8 | address_[15];
}

size_t SockAddr::ToCompact(uint8_t* out, bool withPort) const {
  size_t length = 0;
  switch (family_) {
    case kFamilyIPv4:
      memcpy(out, address_ + kMappedPrefixSize, 4);
      length = 4;
      break;
    case kFamilyIPv6:
      memcpy(out, address_, kAddressSize);
      length = kAddressSize;
      break;
    case kFamilyInProcess:
      out[0] = kFamilyInProcess;
      memcpy(out + 1, address_, kAddressSize);
      length = 1 + kAddressSize;
      break;
    default:
      return 0;
  }
  if (withPort) {
    WriteBigEndian16(out + length, port_);
    length += 2;
  }
  return length;
}

bool SockAddr::FromCompact(const uint8_t* bytes, size_t length) {
  *this = SockAddr();
  switch (length) {
    case 0:
      return true;
    case 4:
    case 6:
      family_ = kFamilyIPv4;
      memcpy(address_, kMappedPrefix, kMappedPrefixSize);
      memcpy(address_ + kMappedPrefixSize, bytes, 4);
      break;
    case 16:
    case 18:
      family_ = kFamilyIPv6;
      memcpy(address_, bytes, kAddressSize);
      break;
    case 17:
    case 19:
      family_ = bytes[0];
      memcpy(address_, bytes + 1, kAddressSize);
      break;
    default:
      return false;
  }
  if (length == 6 || length == 18 || length == 19) port_ = ReadBigEndian16(bytes + length - 2);
  return true;
}
