#include "torrent/TorrentSession.h"

#include <cstring>

#include "core/MainLoopCommand.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "logging/Log.h"
#include "net/NetworkConfig.h"

namespace {

constexpr uint32_t kCoreLogMask = 0x8000;

struct ListenRecord {
  std::mutex mutex;
  SockAddr address;
  int32_t bindPort = 0;
};

std::atomic<TorrentSession::NetworkState> gNetworkState{TorrentSession::kStopped};
std::atomic<bool> gShuttingDown{false};

ListenRecord& Listening() {
  static auto* record = new ListenRecord();
  return *record;
}

bool SameHost(const SockAddr& a, const SockAddr& b) {
  return a.GetFamily() == b.GetFamily() &&
         memcmp(a.GetAddress(), b.GetAddress(), SockAddr::kAddressSize) == 0;
}

}  // namespace

void TorrentSession::Start() {
  Settings::Save();
  SetNetworkState(kRunning);
  LogDebug(kCoreLogMask, "TorrentSession: the network session is not built yet");
}

// ---- network session state and the per-second work

TorrentSession::NetworkState TorrentSession::GetNetworkState() {
  return gNetworkState.load();
}

void TorrentSession::SetNetworkState(NetworkState state) {
  gNetworkState.store(state);
}

bool TorrentSession::IsShuttingDown() {
  return gShuttingDown.load();
}

void TorrentSession::SetShuttingDown(bool shuttingDown) {
  gShuttingDown.store(shuttingDown);
}

void TorrentSession::OnSecond(int64_t /*second*/) {
  if (GetNetworkState() != kRunning || IsShuttingDown()) return;
  PostMainLoopTick();
}

TorrentSession::PortMappingOptions& TorrentSession::GetPortMappingOptions() {
  static auto* options = new PortMappingOptions();
  return *options;
}

SockAddr TorrentSession::GetWantedListenAddress() {
  if (CoreSettings().bind_interface.Get().empty()) return SockAddr(0u, 0);
  return NetworkConfig::Instance().Get().bindAddress;
}

bool TorrentSession::IsListenAddressChanged() {
  const SockAddr wanted = GetWantedListenAddress();
  const int32_t bindPort = CoreSettings().bind_port.load();
  ListenRecord& listening = Listening();
  std::lock_guard<std::mutex> lock(listening.mutex);
  if (listening.address.GetFamily() == SockAddr::kFamilyNone) return false;
  return !SameHost(wanted, listening.address) || bindPort != listening.bindPort;
}

void TorrentSession::SetListenAddress(const SockAddr& address, int32_t bindPort) {
  ListenRecord& listening = Listening();
  std::lock_guard<std::mutex> lock(listening.mutex);
  listening.address = address;
  listening.bindPort = bindPort;
}
