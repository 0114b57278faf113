/*
 * Applies two tests in turn, so a LAN address that passes the setting can still be refused for its
 * protocol.
 */
#include "net/CanUseAddress.h"

#include "core/SettingsRecords.h"
#include "net/util/NetworkInterfaces.h"
#include "net/util/SockAddr.h"

namespace Net {

bool CanUseAddress(const SockAddr& address) {
  if (address.IsLocal() && !CoreSettings().net_allow_lan_connections.load()) return false;
  const uint8_t family = address.GetFamily();
  // An IPv4-mapped address goes by IPv4's switch, whatever its own family says.
  if (family == SockAddr::kFamilyIPv4 || address.IsV4Mapped()) {
    return !NetworkInterfaces::IsProtocolDisabled(SockAddr::kFamilyIPv4);
  }
  if (family == SockAddr::kFamilyIPv6) {
    return !NetworkInterfaces::IsProtocolDisabled(SockAddr::kFamilyIPv6);
  }
  return true;
}

}  // namespace Net
