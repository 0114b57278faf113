#include "net/NetworkConfig.h"

#include <sys/socket.h>

#include <utility>

#include "core/SettingsRecords.h"
#include "logging/Log.h"
#include "net/NetworkState.h"

NetworkConfiguration& NetworkConfiguration::Instance() {
  static auto* config = new NetworkConfiguration();
  return *config;
}

NetworkConfiguration::Values NetworkConfiguration::Get() const {
  SharedSpinGuard reading(&lock_);
  return values_;
}

void NetworkConfiguration::Set(Values values) {
  SharedSpinGuard reading(&lock_);
  ExclusiveSpinGuard writing(&lock_);
  values_ = std::move(values);
}

NetworkConfiguration::ProtocolInputs NetworkConfiguration::CurrentInputs(
    const SockAddr& bindAddress) {
  const CoreSettingsRecord& settings = CoreSettings();
  ProtocolInputs inputs;
  inputs.disableIPv4 = settings.net_disable_ipv4.load();
  inputs.disableIPv6 = settings.net_disable_ipv6.load();
  inputs.noNetwork = NetworkState::Get().type == NetworkState::NO_NETWORK;
  inputs.useOnlyBindInterface = settings.use_only_bind_interface.load();
  inputs.bindInterface = settings.bind_interface.Get();
  inputs.bindAddress = bindAddress;
  return inputs;
}

bool NetworkConfiguration::IsProtocolDisabled(int family, const ProtocolInputs& inputs) {
  const bool ipv4 = family == AF_INET;
  if ((ipv4 && inputs.disableIPv4) || (family == AF_INET6 && inputs.disableIPv6)) return true;
  if (inputs.noNetwork) return true;
  if (!inputs.useOnlyBindInterface) return false;
  const SockAddr& bound = inputs.bindAddress;
  const bool concrete = ipv4 ? bound.GetFamily() == SockAddr::kFamilyIPv4 && bound.GetIPv4() != 0
                             : family == AF_INET6 && bound.GetFamily() == SockAddr::kFamilyIPv6 &&
                                   !bound.IsAnyAddress();
  if (concrete) return false;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "Network protocol is disabled by bind_interface=%s, interface=%a",
           inputs.bindInterface.c_str(), &bound);
  return true;
}

bool NetworkConfiguration::IsProtocolDisabled(int family) const {
  return IsProtocolDisabled(family, CurrentInputs(Get().bindAddress));
}
