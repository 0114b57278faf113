#include "util/IpAddressParse.h"

#include <arpa/inet.h>

#include <cstring>
#include <string_view>

namespace {

constexpr size_t kMaxIPv6AddressLength = 63;

void SetOk(bool* ok, bool value) {
  if (ok != nullptr) *ok = value;
}

bool ParseIPv4Parts(std::string_view text, uint32_t& address) {
  uint32_t value = 0;
  size_t position = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (position >= text.size() || text[position] != '.') return false;
      ++position;
    }
    const size_t start = position;
    uint32_t partValue = 0;
    while (position < text.size() && text[position] >= '0' && text[position] <= '9') {
      partValue = partValue * 10 + static_cast<uint32_t>(text[position] - '0');
      if (partValue > 255) return false;
      ++position;
    }
    if (position == start) return false;
    value = value << 8 | partValue;
  }
  if (position != text.size()) return false;
  address = value;
  return true;
}

}  // namespace

uint32_t ParseIPv4(const char* text, bool* ok) {
  return ParseIPv4(text != nullptr ? strlen(text) : 0, text, ok);
}

uint32_t ParseIPv4(size_t length, const char* text, bool* ok) {
  uint32_t address = 0;
  const bool parsed = text != nullptr && ParseIPv4Parts(std::string_view(text, length), address);
  SetOk(ok, parsed);
  return parsed ? address : 0xFFFFFFFFu;
}

IPv6Bytes ParseIPv6(const char* text, bool* ok) {
  return ParseIPv6(text != nullptr ? strlen(text) : 0, text, ok);
}

IPv6Bytes ParseIPv6(size_t length, const char* text, bool* ok) {
  IPv6Bytes address{};
  SetOk(ok, false);
  if (text == nullptr) return address;
  std::string_view view(text, length);
  if (view.find('\0') != std::string_view::npos) return address;
  view = view.substr(0, view.find('%'));
  if (view.size() > kMaxIPv6AddressLength) return address;
  char buffer[kMaxIPv6AddressLength + 1];
  memcpy(buffer, view.data(), view.size());
  buffer[view.size()] = '\0';
  if (inet_pton(AF_INET6, buffer, address.data()) != 1) {
    address.fill(0);
    return address;
  }
  SetOk(ok, true);
  return address;
}
