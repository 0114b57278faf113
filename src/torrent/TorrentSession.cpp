#include "torrent/TorrentSession.h"

#include <time.h>

#include <cstring>

#include "core/MainLoopCommand.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "net/NetworkConfig.h"
#include "net/TcpListenSocketPipe.h"

namespace {

// Between two shutdown steps that still wait for something.
constexpr long kShutdownPollNanoseconds = 50L * 1000 * 1000;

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

}  // namespace

void TorrentSession::Start() {
  SyncManager::SaveSettings();
  // A new core start begins a new session: an earlier shutdown is over.
  tornDown_.store(false);
  shuttingDown_.store(false);
  networkState_.store(kRunning);
  LogDebug(LogCategory::kCore, "TorrentSession: the network session is not built yet");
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

QM_COROUTINE TorrentSession::Coroutine TorrentSession::StopNetwork(CoUtil::Scheduler&) {
  NetworkState running = kRunning;
  if (!networkState_.compare_exchange_strong(running, kStopped)) co_return;
  StopNetworkServices();
}

void TorrentSession::StopNetworkServices() {
  LogDebug(LogCategory::kNetwork, "TorrentSession: network stopped");
}

void TorrentSession::StartNetwork(const TransferSettings&) {
  NetworkState stopped = kStopped;
  if (!networkState_.compare_exchange_strong(stopped, kRunning)) return;
  LogDebug(LogCategory::kNetwork, "TorrentSession: network started");
}

void TorrentSession::StartListening(bool force, const TransferSettings&) {
  if (!force && !IsListenAddressChanged()) return;
  LogDebug(LogCategory::kCore, "TorrentSession: no listener to start yet");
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

QM_COROUTINE TorrentSession::Coroutine TorrentSession::Teardown(CoUtil::Scheduler&) {
  if (networkState_.exchange(kTornDown) == kRunning) StopNetworkServices();
  if (tornDown_.exchange(true)) co_return;
  LogDebug(LogCategory::kNetwork, "TorrentSession: torn down");
}
