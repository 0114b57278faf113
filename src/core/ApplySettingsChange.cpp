#include "core/ApplySettingsChange.h"

#include <sys/socket.h>

#include <mutex>
#include <string>

#include "core/MainLoopCommand.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "net/NetQuota.h"
#include "net/NetworkConfig.h"
#include "net/NetworkState.h"
#include "net/util/NetworkInterfaces.h"
#include "torrent/TorrentSession.h"

namespace {

// A settings value as a port: 0 for none, and for a value no port has.
uint16_t PortOrNone(int32_t value) {
  return value > 0 && value <= 0xffff ? static_cast<uint16_t>(value) : 0;
}

// An agent-level boolean setting: the core manager's node while it exists.
// Read through a reference of its own: the node may be replaced meanwhile.
bool AgentSetting(TransferSettings::Key key) {
  const SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) return manager->GetRunContext()->settings->GetBool(key);
  return TransferSettings::Global().GetBool(key);
}

// The address bind_interface selects, IPv4 first; family none when it
// selects none.
SockAddr SelectedBindAddress() {
  const SockAddr ipv4 = NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv4);
  if (ipv4.IsSet()) return ipv4;
  const SockAddr ipv6 = NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv6);
  return ipv6.IsSet() ? ipv6 : SockAddr();
}

}  // namespace

void ApplySettingsChange(bool force, bool postCommand) {
  {
    std::lock_guard<std::recursive_mutex> lock(SettingsLock());
    ApplyNetworkSettings();
    if (force || TorrentSession::BindAddressChanged()) {
      NetworkState::PostNetworkChanged(NetworkState::Get().type);
    }
  }
  if (postCommand) PostMainLoopCommand(kMainLoopSettingsApplied, nullptr);
}

void ApplyNetworkSettings() {
  std::lock_guard<std::recursive_mutex> lock(SettingsLock());
  const CoreSettingsRecord& settings = CoreSettings();
  NetworkConfiguration::Values values;

  const std::string bindInterface = settings.bind_interface.Get();
  NetworkInterfaces::SetBindInterfaceSetting(bindInterface);
  values.interfaces = NetworkInterfaces::List();
  values.bindAddress = SelectedBindAddress();
  values.firstOutgoingPort = PortOrNone(settings.net_outgoing_port.load());
  const uint16_t last = PortOrNone(settings.net_outgoing_max_port.load());
  values.lastOutgoingPort = last >= values.firstOutgoingPort ? last : 0;
  const NetworkConfiguration::ProtocolInputs inputs =
      NetworkConfiguration::CurrentInputs(values.bindAddress);
  values.ipv4Enabled = !NetworkConfiguration::IsProtocolDisabled(AF_INET, inputs);
  values.ipv6Enabled = !NetworkConfiguration::IsProtocolDisabled(AF_INET6, inputs);
  // Only the network layer's two families may be used.
  for (uint8_t family = 0; family < NetworkInterfaces::kProtocolCount; ++family) {
    NetworkInterfaces::SetProtocolDisabled(family, true);
  }
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, !values.ipv4Enabled);
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, !values.ipv6Enabled);
  NetworkConfiguration::Instance().Set(std::move(values));

  TorrentSession::Settings& session = TorrentSession::GetSettings();
  session.useUpnp.store(settings.upnp.load());
  session.upnpTcpOnly.store(settings.net_upnp_tcp_only.load());
  NetQuota::Instance().SetPreciseMode(AgentSetting(TransferSettings::kNetRateLimitPrecise));
}
