#include "net/InterfacePriority.h"

#include <optional>

#include "net/DataPipe.h"
#include "net/DataPipeInfo.h"
#include "net/NetworkConfig.h"
#include "net/Transport.h"

namespace {

constexpr int32_t kRelayedPriority = 10000;
constexpr int32_t kWirelessPriority = 1000;
constexpr int32_t kOrdinaryPriority = 100;
constexpr uint8_t kWirelessKind = 1;

}  // namespace

int32_t GetInterfacePriority(const DataPipe& pipe) {
  if (pipe.GetTransport() == TRANSPORT::PROXY) return kRelayedPriority;
  SockAddr local = DataPipeInfo::AddressOrEmpty(
      pipe.GetInfo() != nullptr ? pipe.GetInfo()->GetLocalAddress() : std::nullopt);
  local.SetPort(0);
  // An entry's mask is compared with the any-address of the default family,
  // which no listed interface carries: every direct link costs the same.
  const SockAddr any = SockAddr::Any(true);
  const NetworkConfiguration::Values values = NetworkConfiguration::Instance().Get();
  for (const auto& [name, interface] : values.interfaces) {
    for (const NetworkInterfaces::AddressEntry& entry : interface.addresses) {
      if (entry.address == local && entry.netmask == any) {
        return interface.kind == kWirelessKind ? kWirelessPriority : kOrdinaryPriority;
      }
    }
  }
  return kOrdinaryPriority;
}
