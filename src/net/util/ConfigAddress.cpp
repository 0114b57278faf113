/*
 * Keeps a configured endpoint either as a parsed socket address or, when the host is no IP
 * literal, as text with its port. The constructors choose the form and the readers try the address
 * first. That order matters because HostString also stores text beside an address.
 */
#include "net/util/ConfigAddress.h"

#include <cstring>

#include "util/IpAddressParse.h"
#include "util/ParseUtil.h"

namespace {

const SockAddr& EmptySockAddr() {
  static const SockAddr kEmpty = SockAddr::Any(true);
  return kEmpty;
}

bool IsDefaultAny(const SockAddr& address) {
  return address.GetFamily() == SockAddr::kFamilyIPv6 && address.GetPort() == 0 && !address.IsSet();
}

}  // namespace

ConfigAddress::ConfigAddress(std::string_view text) {
  // Cuts at the first NUL; without one, find returns npos and the whole text stays.
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return;
  bool ok = false;
  const SockAddr parsed = SockAddr::Parse(text.data(), text.size(), &ok);
  if (ok) {
    address_ = parsed;
  } else {
    hostText_ = std::string(text);
  }
}

ConfigAddress::ConfigAddress(const SockAddr& address) {
  // The IPv6 any address with port 0 counts as no address, so it compares equal to an empty text.
  if (!IsDefaultAny(address)) address_ = address;
}

ConfigAddress::ConfigAddress(const ConfigAddress& portSource, const SockAddr& address)
    : ConfigAddress(address) {
  if (address_) address_->SetPort(portSource.Port());
}

ConfigAddress::ConfigAddress(std::string_view host, uint16_t port) {
  bool ok = false;
  const IPv6Bytes ipv6 = ParseIPv6(host.size(), host.data(), &ok);
  if (ok) {
    address_ = SockAddr::FromIPv6(ipv6.data(), port);
    return;
  }
  const uint32_t ipv4 = ParseIPv4(host.size(), host.data(), &ok);
  if (ok) {
    address_ = SockAddr::FromIPv4(ipv4, port);
    return;
  }
  // Port and ToString split this text at its last colon: "gw" with 6881 becomes "gw:6881".
  hostText_ = std::string(host) + ":" + std::to_string(port);
}

const SockAddr& ConfigAddress::GetSockAddr() const {
  return address_ ? *address_ : EmptySockAddr();
}

uint16_t ConfigAddress::Port() const {
  if (address_) return address_->GetPort();
  if (!hostText_) return 0;
  const size_t colon = hostText_->rfind(':');
  if (colon == std::string::npos) return 0;
  bool ok = false;
  const uint32_t port = ParseUIntChecked(hostText_->c_str() + colon + 1, &ok);
  // A missing, unreadable or too large port gives 0, as for "gw:70000".
  return ok && port <= 0xFFFF ? static_cast<uint16_t>(port) : 0;
}

std::string ConfigAddress::ToString() const {
  if (address_) return address_->AddressToString();
  if (!hostText_) return std::string();
  return hostText_->substr(0, hostText_->rfind(':'));
}

const std::string& ConfigAddress::HostString() const {
  static const std::string kEmptyText;
  if (hostText_) return *hostText_;
  if (!address_) return kEmptyText;
  // Built on first use and kept, because the caller gets a reference.
  hostText_ = address_->ToString();
  return *hostText_;
}

bool ConfigAddress::operator==(const ConfigAddress& other) const {
  // The text is ignored once either side has an address, since it may be cached in just one of
  // them.
  if (address_ || other.address_) return address_ == other.address_;
  return hostText_ == other.hostText_;
}
