#include "net/util/SockAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "logging/Log.h"
#include "util/ByteVector.h"
#include "util/IpAddressParse.h"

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

SockAddr SockAddr::AnyFor(const SockAddr& /*address*/) {
  return Any(true);
}

SockAddr SockAddr::FromIPv4(uint32_t ipv4, uint16_t port) {
  return SockAddr(ipv4, port);
}

SockAddr SockAddr::FromIPv6(const uint8_t* address, uint16_t port) {
  SockAddr result;
  memcpy(result.address_, address, kAddressSize);
  result.port_ = port;
  result.family_ =
      memcmp(address, kMappedPrefix, kMappedPrefixSize) == 0 ? kFamilyIPv4 : kFamilyIPv6;
  return result;
}

SockAddr SockAddr::ToV4() const {
  if (family_ == kFamilyIPv4) return *this;
  if (IsV4Mapped()) return SockAddr(GetIPv4(), port_);
  ASSERT_FAILED();
  return SockAddr(0u, 0);
}

SockAddr SockAddr::ToV4Mapped() const {
  if (IsV4Mapped()) return *this;
  SockAddr result(0u, 0);
  if (family_ == kFamilyIPv4) {
    result = *this;
    result.scope_ = 0;
  } else {
    ASSERT_FAILED();
  }
  result.family_ = kFamilyIPv6;
  return result;
}

uint32_t SockAddr::GetIPv4() const {
  return static_cast<uint32_t>(address_[12]) << 24 | static_cast<uint32_t>(address_[13]) << 16 |
         static_cast<uint32_t>(address_[14]) << 8 | address_[15];
}

uint32_t SockAddr::RawIPv4() const {
  uint32_t raw;
  memcpy(&raw, address_ + kMappedPrefixSize, sizeof(raw));
  return raw;
}

namespace {

constexpr uint8_t kNoAddress[SockAddr::kAddressSize] = {};
constexpr uint8_t kIPv6Loopback[SockAddr::kAddressSize] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                           0, 0, 0, 0, 0, 0, 0, 1};

struct PrivateRange {
  uint32_t network;
  uint32_t mask;
};
constexpr PrivateRange kPrivateRanges[] = {
    {0x0A000000, 0xFF000000},  // 10.0.0.0/8
    {0xC0A80000, 0xFFFF0000},  // 192.168.0.0/16
    {0xA9FE0000, 0xFFFF0000},  // 169.254.0.0/16
    {0xAC100000, 0xFFF00000},  // 172.16.0.0/12
    {0x7F000000, 0xFF000000},  // 127.0.0.0/8
};
constexpr PrivateRange kLinkLocalV4 = kPrivateRanges[2];
// Every address of it is this machine.
constexpr PrivateRange kLoopbackV4 = kPrivateRanges[4];

}  // namespace

bool SockAddr::IsSet() const {
  if (port_ != 0) return true;
  if (family_ == kFamilyIPv6) return memcmp(address_, kNoAddress, kAddressSize) != 0;
  return GetIPv4() != 0;
}

bool SockAddr::IsAnyAddress() const {
  if (family_ == kFamilyIPv4 || IsV4Mapped()) return GetIPv4() == 0;
  return memcmp(address_, kNoAddress, kAddressSize) == 0;
}

bool SockAddr::IsLoopback() const {
  if (family_ == kFamilyIPv4 || IsV4Mapped())
    return SameSubnet(GetIPv4(), kLoopbackV4.network, kLoopbackV4.mask);
  return memcmp(address_, kIPv6Loopback, kAddressSize) == 0;
}

bool SockAddr::IsLinkLocal() const {
  return IsLinkLocalV4() || IsLinkLocalV6();
}

bool SockAddr::IsLinkLocalV4() const {
  return family_ == kFamilyIPv4 && SameSubnet(GetIPv4(), kLinkLocalV4.network, kLinkLocalV4.mask);
}

bool SockAddr::IsLinkLocalV6() const {
  return family_ == kFamilyIPv6 && address_[0] == 0xFE && (address_[1] & 0xC0) == 0x80;
}

bool SockAddr::IsTeredo() const {
  return address_[0] == 0x20 && address_[1] == 0x01 && address_[2] == 0 && address_[3] == 0;
}

bool SockAddr::IsLocal() const {
  return IsPrivate() || family_ == kFamilyInProcess;
}

bool SockAddr::IsPrivate() const {
  if (family_ == kFamilyIPv6) {
    if (memcmp(address_, kIPv6Loopback, kAddressSize) == 0) return true;
    if (address_[0] == 0xFE && (address_[1] & 0x80) != 0) return true;
  }
  if (family_ != kFamilyIPv4 && !IsV4Mapped()) return false;
  const uint32_t ipv4 = GetIPv4();
  for (const PrivateRange& range : kPrivateRanges) {
    if (SameSubnet(ipv4, range.network, range.mask)) return true;
  }
  return false;
}

bool SockAddr::SameAddress(const SockAddr& other) const {
  return family_ == other.family_ && memcmp(address_, other.address_, kAddressSize) == 0;
}

int SockAddr::CompareAddressBytes(const SockAddr& other) const {
  return memcmp(address_, other.address_, kAddressSize);
}

int SockAddr::Compare(const SockAddr& other) const {
  if (this == &other) return 0;
  if (family_ != other.family_) return family_ < other.family_ ? -1 : 1;
  const int bytes = CompareAddressBytes(other);
  if (bytes != 0) return bytes;
  if (port_ == other.port_) return 0;
  return port_ < other.port_ ? -1 : 1;
}

namespace {

constexpr std::string_view kBlanks = " \t";

std::string_view TrimBlanks(std::string_view text) {
  const size_t start = text.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(kBlanks) - start + 1);
}

// One to 32 leading one bits and nothing else.
bool IsContiguousNetmask(uint32_t mask) {
  const uint32_t host = ~mask;
  return mask != 0 && (host & (host + 1)) == 0;
}

// The IPv4 mask of an entry's mask part: a dotted contiguous mask or a
// prefix length of 1 to 32. False skips the entry.
bool SubnetMask(std::string_view part, uint32_t* mask) {
  bool dotted = false;
  const uint32_t value = ParseIPv4(part.size(), part.data(), &dotted);
  if (dotted) {
    *mask = value;
    return IsContiguousNetmask(value);
  }
  const int length = atoi(std::string(part).c_str());
  if (length < 1 || length > 32) return false;
  *mask = 0xFFFFFFFFu << (32 - length);
  return true;
}

}  // namespace

bool SockAddr::MatchesSubnetList(std::string_view list) const {
  if (list.empty()) return true;
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = TrimBlanks(list.substr(start, end - start));
    start = end + 1;
    const size_t slash = entry.find('/');
    const std::string_view addressPart = entry.substr(0, slash);
    bool isIPv4 = false;
    const uint32_t network = ParseIPv4(addressPart.size(), addressPart.data(), &isIPv4);
    if (isIPv4) {
      if (family_ != kFamilyIPv4 || network == 0) continue;
      uint32_t mask = 0xFFFFFFFFu;
      if (slash != std::string_view::npos && !SubnetMask(entry.substr(slash + 1), &mask)) continue;
      if (SameSubnet(GetIPv4(), network, mask)) return true;
      continue;
    }
    if (family_ != kFamilyIPv6) continue;
    bool isIPv6 = false;
    const IPv6Bytes bytes = ParseIPv6(addressPart.size(), addressPart.data(), &isIPv6);
    if (isIPv6 && SameAddress(FromIPv6(bytes.data(), 0))) return true;
  }
  return false;
}

SockAddr SockAddr::PrefixMask(int prefixLength) const {
  const int maximum = family_ == kFamilyIPv4 ? 32 : 128;
  if (prefixLength <= 0 || prefixLength > maximum) return SockAddr();
  if (family_ == kFamilyIPv4) return SockAddr(0xFFFFFFFFu << (32 - prefixLength), 0);
  SockAddr mask;
  mask.family_ = kFamilyIPv6;
  for (int bit = 0; bit < prefixLength; ++bit) {
    mask.address_[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
  }
  return mask;
}

SockAddr SockAddr::NetworkPart(int prefixLength) const {
  SockAddr result = *this;
  result.port_ = 0;
  const SockAddr mask = PrefixMask(prefixLength);
  if (mask.family_ == kFamilyNone) return result;
  for (size_t i = 0; i < kAddressSize; ++i) result.address_[i] &= mask.address_[i];
  return result;
}

SockAddr SockAddr::FullMask() const {
  if (family_ == kFamilyIPv4) return SockAddr(0xFFFFFFFFu, 0);
  SockAddr mask;
  memset(mask.address_, 0xFF, kAddressSize);
  mask.family_ = kFamilyIPv6;
  return mask;
}

SockAddr SockAddr::Masked(const SockAddr& mask, const SockAddr& address) {
  SockAddr result = address;
  result.port_ = 0;
  size_t first = kAddressSize;
  if (mask.family_ == kFamilyIPv4 && address.family_ == kFamilyIPv4) first = kMappedPrefixSize;
  if (mask.family_ == kFamilyIPv6 && address.family_ == kFamilyIPv6) first = 0;
  for (size_t i = first; i < kAddressSize; ++i) result.address_[i] &= mask.address_[i];
  return result;
}

bool SockAddr::MatchesMasked(const SockAddr& address, const SockAddr& network,
                             const SockAddr& mask) {
  if (address.family_ != network.family_) return false;
  return Masked(mask, address).CompareAddressBytes(network) == 0;
}

namespace {

// One or more decimal digits worth at most 65535 and nothing else. On
// failure port is 0 when no digit was read or the value grew too big, else
// the value of the digits before the first other character.
bool ParsePort(const char* text, size_t length, uint16_t* port) {
  uint32_t value = 0;
  size_t digits = 0;
  for (; digits < length && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    value = value * 10 + static_cast<uint32_t>(text[digits] - '0');
    if (value > 0xFFFF) {
      *port = 0;
      return false;
    }
  }
  *port = static_cast<uint16_t>(value);
  return digits > 0 && digits == length;
}

}  // namespace

SockAddr SockAddr::Parse(const char* text, bool* ok) {
  return Parse(text, strlen(text), ok);
}

SockAddr SockAddr::Parse(const char* text, size_t length, bool* ok) {
  bool success = false;
  SockAddr result = Any(true);
  const auto finish = [&]() {
    if (ok != nullptr) *ok = success;
    return result;
  };
  if (length == 0) return finish();
  const std::string_view view(text, length);
  if (view[0] == '[') {
    const size_t close = view.rfind(']');
    if (close == std::string_view::npos) return finish();
    const IPv6Bytes bytes = ParseIPv6(close - 1, text + 1, &success);
    if (!success) return finish();
    result = FromIPv6(bytes.data(), 0);
    if (close + 1 < length && view[close + 1] == ':') {
      success = ParsePort(text + close + 2, length - close - 2, &result.port_);
    }
    return finish();
  }
  const size_t colon = view.find(':');
  if (colon == std::string_view::npos) {
    const uint32_t ipv4 = ParseIPv4(length, text, &success);
    if (success) result = FromIPv4(ipv4, 0);
    return finish();
  }
  if (view.find(':', colon + 1) == std::string_view::npos) {
    const uint32_t ipv4 = ParseIPv4(colon, text, &success);
    if (!success) return finish();
    result = FromIPv4(ipv4, 0);
    success = ParsePort(text + colon + 1, length - colon - 1, &result.port_);
    return finish();
  }
  const IPv6Bytes bytes = ParseIPv6(length, text, &success);
  if (success) result = FromIPv6(bytes.data(), 0);
  return finish();
}

bool SockAddr::ParseRange(char* text, SockAddr* first, SockAddr* last) {
  char* slash = strchr(text, '/');
  if (slash == nullptr) return false;
  *slash = '\0';
  bool ok = false;
  const SockAddr address = Parse(text, &ok);
  if (!ok) return false;
  if (first != nullptr) *first = address;
  if (address.family_ != kFamilyIPv4) {
    ASSERT_FAILED();
    if (last != nullptr) *last = Any(true);
    return true;
  }
  const long length = strtol(slash + 1, nullptr, 10);
  uint32_t hostBits = 0;
  if (length <= 0) {
    hostBits = 0xFFFFFFFFu;
  } else if (length < 32) {
    hostBits = 0xFFFFFFFFu >> length;
  }
  if (last != nullptr) *last = FromIPv4(address.GetIPv4() | hostBits, 0);
  return true;
}

std::string SockAddr::AddressToString() const {
  char text[INET6_ADDRSTRLEN];
  const bool converted =
      family_ == kFamilyIPv4
          ? inet_ntop(AF_INET, address_ + kMappedPrefixSize, text, sizeof(text)) != nullptr
          : inet_ntop(AF_INET6, address_, text, sizeof(text)) != nullptr;
  return converted ? std::string(text) : std::string();
}

std::string SockAddr::ToString() const {
  const std::string port = std::to_string(port_);
  if (family_ == kFamilyIPv4) return AddressToString() + ":" + port;
  return "[" + AddressToString() + "]:" + port;
}

std::string SockAddr::ReverseDnsName() const {
  std::string name;
  if (family_ == kFamilyIPv4) {
    for (int i = 15; i >= 12; --i) name += std::to_string(address_[i]) + ".";
    return name + "in-addr.arpa";
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (int i = static_cast<int>(kAddressSize) - 1; i >= 0; --i) {
    name += kHex[address_[i] & 0x0F];
    name += '.';
    name += kHex[address_[i] >> 4];
    name += '.';
  }
  return name + "ip6.arpa";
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

size_t SockAddr::AppendCompact(ByteVector* out, bool withPort) const {
  const size_t old = out->size();
  out->resize(old + kMaxCompactSize);
  const size_t written = ToCompact(out->data() + old, withPort);
  out->resize(old + written);
  return written;
}

size_t SockAddr::WriteIPv6Compact(uint8_t* out, bool withPort) const {
  memcpy(out, address_, kAddressSize);
  if (!withPort) return kAddressSize;
  WriteBigEndian16(out + kAddressSize, port_);
  return kAddressSize + 2;
}

bool SockAddr::FromCompact(const uint8_t* bytes, size_t length) {
  const uint32_t scope = scope_;
  *this = SockAddr();
  scope_ = scope;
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

SockAddr SockAddr::FromCompact(const uint8_t* bytes, size_t length, bool* ok) {
  SockAddr result;
  const bool success = result.FromCompact(bytes, length);
  if (ok != nullptr) *ok = success;
  return result;
}

SockAddr SockAddr::FromCompact(const ByteVector& bytes, bool* ok) {
  return FromCompact(bytes.data(), bytes.size(), ok);
}
