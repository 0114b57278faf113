#include "torrent/TorrentSession.h"

#include <time.h>

#include <cstring>

#include "core/ApplySettingsChange.h"
#include "core/MainLoopCommand.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/NetworkConfig.h"
#include "net/PortBinding.h"
#include "net/SocketBufferStatus.h"
#include "net/TcpListenSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "net/util/NetworkInterfaces.h"

namespace {

// Between two shutdown steps that still wait for something.
constexpr long kShutdownPollNanoseconds = 50L * 1000 * 1000;
// How long the teardown waits for the pools' connections to close.
constexpr int kPoolDrainPolls = 30000;

struct ListenRecord {
  std::mutex mutex;
  SockAddr address;
  int32_t bindPort = 0;
};

ListenRecord& Listening() {
  static auto* record = new ListenRecord();
  return *record;
}

bool SameHost(const SockAddr& a, const SockAddr& b) {
  return a.GetFamily() == b.GetFamily() &&
         memcmp(a.GetAddress(), b.GetAddress(), SockAddr::kAddressSize) == 0;
}

// The peer port's binding over the TCP listeners; no UDP manager exists yet,
// and a missing one counts as bound.
class SessionPortBinding : public PortBinding {
 public:
  explicit SessionPortBinding(TransferSettings& settings) : PortBinding(&settings) {}

 protected:
  bool BindTcp(const SockAddr& addr4, const SockAddr& addr6) override {
    return Net::SetTcpListenPort(addr4, addr6, *static_cast<TransferSettings*>(GetListenContext()));
  }
  bool BindUdp(UDPSocketManager*, const SockAddr&) override { return false; }
};

void StoreActualBindPort(uint16_t port) {
  Settings::SetValue(Settings::FindKey("actual_bind_port"), std::to_string(port));
}

// The listen step: the peer port chosen and bound on the address the
// settings ask for.
void ListenOnPeerPort(TransferSettings& settings) {
  const SockAddr wanted = TorrentSession::GetWantedListenAddress();
  SocketBufferStatus::ResetAllocated();
  // The HTTP server and the built-in relay server come with their issues.
  SessionPortBinding binding(settings);
  const uint16_t port = binding.ChoosePort();
  if (port == 0) {
    RequestQuit(-2, "Listening port must be specified", false);
    return;
  }
  const bool ipv6 = wanted.GetFamily() == SockAddr::kFamilyIPv6;
  SockAddr addr4 = ipv6 || !wanted.IsSet() ? SockAddr::Any(false) : wanted;
  SockAddr addr6 = ipv6 ? wanted : SockAddr::Any(true);
  binding.BindFirstFree(addr4, addr6, port);
  StoreActualBindPort(binding.GetBoundPort());
  TorrentSession::SetListenAddress(ipv6 ? addr6 : addr4, CoreSettings().bind_port.load());
}

}  // namespace

void TorrentSession::Start() {
  SyncManager::SaveSettings();
  // A new core start begins a new session: an earlier shutdown is over.
  tornDown_.store(false);
  shuttingDown_.store(false);
  networkState_.store(kStopped);
  SyncManager* manager = SyncManager::Instance();
  StartNetwork(manager != nullptr ? *manager->GetRunContext()->settings
                                  : TransferSettings::Global());
  // Forced: the network change that follows listens on the peer port.
  ApplySettingsChange(true, true);
}

// ---- network session state and the per-second work

TorrentSession::NetworkState TorrentSession::GetNetworkState() {
  return networkState_.load();
}

void TorrentSession::SetNetworkState(NetworkState state) {
  networkState_.store(state);
}

bool TorrentSession::IsShuttingDown() {
  return shuttingDown_.load();
}

void TorrentSession::SetShuttingDown(bool shuttingDown) {
  shuttingDown_.store(shuttingDown);
  // The listeners cannot ask the session (it lies above the network).
  TcpListenSocketPipe::SetRefusingIncoming(shuttingDown);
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
  return NetworkConfiguration::Instance().Get().bindAddress;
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

QM_COROUTINE TorrentSession::Coroutine TorrentSession::StopNetwork(CoUtil::Scheduler&) {
  NetworkState running = kRunning;
  if (!networkState_.compare_exchange_strong(running, kStopped)) co_return;
  StopNetworkServices();
}

void TorrentSession::StopNetworkServices() {
  // Incoming checks nobody adopted would keep their pools from draining.
  TunnelCheckConnection::CloseAll();
  LogDebug(LogCategory::kNetwork, "TorrentSession: network stopped");
}

void TorrentSession::StartNetwork(const TransferSettings& settings) {
  NetworkState stopped = kStopped;
  if (!networkState_.compare_exchange_strong(stopped, kRunning)) return;
  NetworkInterfaces::Configure(CoreSettings().bind_interface.Get(),
                               settings.GetString(TransferSettings::kNetLanMask));
  Net::Start();
  LogDebug(LogCategory::kNetwork, "TorrentSession: network started");
}

void TorrentSession::StartListening(bool force, TransferSettings& settings) {
  if (!force && !IsListenAddressChanged()) return;
  if (!Net::IsStarted()) {
    LogDebug(LogCategory::kCore, "TorrentSession: the network is not started, nothing listens");
    return;
  }
  ListenOnPeerPort(settings);
}

int32_t TorrentSession::VrShutdown() {
  // Nothing that must be waited for exists yet: no port mapping is made and
  // no usage report is uploaded.
  shuttingDown_.store(true);
  return 0;
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::ShutdownTask(CoUtil::Scheduler& scheduler) {
  while (VrShutdown() != 0) {
    const timespec pause{0, kShutdownPollNanoseconds};
    nanosleep(&pause, nullptr);
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  LogDebug(LogCategory::kNetwork, "Torrent session shutdown: done waiting");
  co_await Teardown(scheduler);
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::Teardown(CoUtil::Scheduler& scheduler) {
  if (networkState_.exchange(kTornDown) == kRunning) StopNetworkServices();
  if (tornDown_.exchange(true)) co_return;
  // No UDP manager exists yet to stop listening first.
  co_await Net::CloseListeners();
  // Every socket end leaves its pool's poll before the pool stops.
  for (int poll = 0; poll < kPoolDrainPolls && !ConnectionFactory::PauseAllPools(); ++poll) {
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  ConnectionFactory::DestroyInProcPool();
  Net::DestroyPools();
  NetQuota::Instance().Stop();
  LogDebug(LogCategory::kNetwork, "TorrentSession: torn down");
}
