#include "net/mapping/Upnp.h"

#include "logging/Log.h"
#include "net/util/NetworkInterfaces.h"

Upnp& Upnp::Instance() {
  static auto* upnp = new Upnp();
  return *upnp;
}

SockAddr Upnp::LocalMappingAddress() {
  return NetworkInterfaces::FirstLocalAddress(SockAddr::kFamilyIPv4);
}

void Upnp::MapPort(const SockAddr& /*local*/, uint16_t port, bool /*tcpOnly*/) {
  LogDebug(LogCategory::kPortMapping, "UPnP: no UPnP client, port %u not mapped",
           static_cast<unsigned>(port));
}

void Upnp::CloseAndRemoveMappings(std::function<void()> completion) {
  LogDebug(LogCategory::kPortMapping, "UPnP: no UPnP client, no mapping to remove");
  if (completion) completion();
}
