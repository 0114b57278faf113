#include "net/TrackerAddress.h"

#include <cstring>

namespace {

bool SameAddress(const SockAddr& a, const SockAddr& b) {
  return a.GetFamily() == b.GetFamily() && a.GetPort() == b.GetPort() &&
         std::memcmp(a.GetAddress(), b.GetAddress(), SockAddr::kAddressSize) == 0;
}

}  // namespace

bool TrackerAddress::operator==(const TrackerAddress& other) const {
  return SameAddress(ipv4, other.ipv4) && SameAddress(ipv6, other.ipv6);
}
