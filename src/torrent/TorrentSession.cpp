#include "torrent/TorrentSession.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "core/ApplySettingsChange.h"
#include "core/CoreClock.h"
#include "core/MainLoopCommand.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SharedBufferPool.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/DiskIOCache.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/ConnectionPool.h"
#include "net/LANDiscovery.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/NetworkConfig.h"
#include "net/PortBinding.h"
#include "net/RelayConnections.h"
#include "net/RelayServer.h"
#include "net/ServiceConnectionManager.h"
#include "net/SocketBufferStatus.h"
#include "net/TcpListenSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "net/UDPSocketManager.h"
#include "net/http/HttpConnectionPool.h"
#include "net/http/Server.h"
#include "net/mapping/NatPmp.h"
#include "net/mapping/Upnp.h"
#include "net/util/NetworkInterfaces.h"
#include "statistics/Stat.h"
#include "util/TimeBase.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

// Between two shutdown polls, and how many polls make the 10 s after which
// the network stops without the mappers' answer: a gateway that never
// answers must not hold the agent's exit.
constexpr long kShutdownPollNanoseconds = 50L * 1000 * 1000;
constexpr int kShutdownPolls = 200;
// How long the stop waits for the pools' connections to close.
constexpr int kPoolDrainPolls = 30000;
// How long a suspension waits for every pool to become idle.
constexpr int64_t kIdleWaitSeconds = 30;
// Seconds between two UPnP mappings of an unchanged address.
constexpr int32_t kRemapSeconds = 1200;

struct SessionState {
  std::atomic<TorrentSession::NetworkState> network{TorrentSession::kStopped};
  std::atomic<bool> shuttingDown{false};
  std::mutex lock;  // the session lock
  // Port-mapping upkeep (core thread, the counter read by any).
  bool lastUseUpnp = false;
  bool lastUseUpnpSeen = false;
  SockAddr lastLocal;
  std::atomic<int32_t> remapCounter{0};
  std::atomic<bool> mappingsRemoved{false};
  Upnp* upnp = nullptr;
  NatPmp* natPmp = nullptr;
  std::function<void()> shutdownPause;
  // The listening record.
  std::mutex listenMutex;
  SockAddr listenAddress;
  int32_t listenBindPort = 0;
  // The external address reported.
  std::mutex externalMutex;
  SockAddr externalAddress;
  bool externalConfirmed = false;
  std::string externalText;
  bool externalFromMapping = false;
  std::string routerInfo;
  // The process-wide HTTP client pool while the network exists.
  std::unique_ptr<HttpConnectionPool> httpPool;
};

SessionState& Session() {
  static auto* state = new SessionState();
  return *state;
}

Upnp& SessionUpnp() {
  return Session().upnp != nullptr ? *Session().upnp : Upnp::Instance();
}

NatPmp& SessionNatPmp() {
  return Session().natPmp != nullptr ? *Session().natPmp : NatPmp::Instance();
}

// The HTTP client pool of a network that has just started; the one before,
// if any, goes.
void StartHttpClientPool() {
  SyncManager* manager = SyncManager::Instance();
  HttpConnectionPool::Environment environment;
  environment.networkState = [] { return static_cast<int32_t>(TorrentSession::GetNetworkState()); };
  environment.shuttingDown = [] { return TorrentSession::IsShuttingDown(); };
  environment.networkPoolCount = [] { return Net::GetHttpPoolCount(); };
  environment.networkPool = [](size_t index) { return Net::GetHttpPool(index); };
  auto pool = std::make_unique<HttpConnectionPool>(
      manager != nullptr ? manager->GetRunContext() : std::make_shared<RunContext>(),
      std::move(environment));
  HttpConnectionPool::SetCurrent(pool.get());
  Session().httpPool = std::move(pool);
}

void StopHttpClientPool() {
  HttpConnectionPool::SetCurrent(nullptr);
  Session().httpPool.reset();
}

bool SameHost(const SockAddr& a, const SockAddr& b) {
  return a.GetFamily() == b.GetFamily() &&
         memcmp(a.GetAddress(), b.GetAddress(), SockAddr::kAddressSize) == 0;
}

// The peer port's binding over the TCP listeners and the UDP managers; a
// missing manager (no IPv6 for incoming connections) counts as bound.
class SessionPortBinding : public PortBinding {
 public:
  explicit SessionPortBinding(TransferSettings& settings) : PortBinding(&settings) {}

 protected:
  UDPSocketManager* GetUdp4Manager() override { return Net::GetUdpManager(false); }
  UDPSocketManager* GetUdp6Manager() override { return Net::GetUdpManager(true); }
  bool BindTcp(const SockAddr& addr4, const SockAddr& addr6) override {
    return Net::SetTcpListenPort(addr4, addr6, *static_cast<TransferSettings*>(GetListenContext()));
  }
  bool BindUdp(UDPSocketManager* manager, const SockAddr& address) override {
    return manager->Listen(address) == 0;
  }
};

void StoreActualBindPort(uint16_t port) {
  Settings::SetValue(Settings::FindKey("actual_bind_port"), std::to_string(port));
}

// The listen step: the peer port chosen and bound on the bind address.
void ListenOnPeerPort(TransferSettings& settings) {
  const SockAddr wanted = TorrentSession::GetBindAddress();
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

void ConfigureInterfaces(const TransferSettings& settings) {
  NetworkInterfaces::Configure(CoreSettings().bind_interface.Get(),
                               settings.GetString(TransferSettings::kNetLanMask));
}

// The port of the address the session listens under; 0 when it does not.
uint16_t ListeningPort() {
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.listenMutex);
  return session.listenAddress.GetPort();
}

bool AllPoolsIdle() {
  for (ConnectionPool* pool : ConnectionFactory::AllPools()) {
    if (!pool->IsEmpty()) return false;
  }
  return true;
}

void SleepBetweenShutdownPolls() {
  const timespec pause{0, kShutdownPollNanoseconds};
  nanosleep(&pause, nullptr);
}

}  // namespace

TorrentSession::Settings& TorrentSession::GetSettings() {
  static auto* settings = new Settings();
  return *settings;
}

TorrentSession::NetworkState TorrentSession::GetNetworkState() {
  return Session().network.load();
}

void TorrentSession::SetNetworkState(NetworkState state) {
  Session().network.store(state);
}

bool TorrentSession::IsShuttingDown() {
  return Session().shuttingDown.load();
}

void TorrentSession::SetShuttingDown(bool shuttingDown) {
  Session().shuttingDown.store(shuttingDown);
  // The listeners cannot ask the session (it lies above the network).
  TcpListenSocketPipe::SetRefusingIncoming(shuttingDown);
}

void TorrentSession::Start() {
  SyncManager::SaveSettings();
  // A new core start begins a new session: an earlier shutdown is over.
  SetShuttingDown(false);
  SyncManager* manager = SyncManager::Instance();
  StartNetwork(manager != nullptr ? *manager->GetRunContext()->settings
                                  : TransferSettings::Global());
  {
    std::lock_guard<std::mutex> hold(Session().lock);
    // Forced: the network change that follows resumes the network and
    // listens on the peer port.
    ApplySettingsChange(true, true);
  }
  SyncManager::SaveSettings();
}

TorrentSession::NetworkState TorrentSession::StartNetwork(const TransferSettings& settings) {
  NetworkState stopped = kStopped;
  if (!Session().network.compare_exchange_strong(stopped, kSuspended)) return stopped;
  ConfigureInterfaces(settings);
  Net::Start();
  StartHttpClientPool();
  LogDebug(LogCategory::kNetwork, "TorrentSession: network started");
  return kStopped;
}

TorrentSession::NetworkState TorrentSession::ResumeNetwork(const TransferSettings& settings) {
  NetworkState suspended = kSuspended;
  if (!Session().network.compare_exchange_strong(suspended, kRunning)) return suspended;
  ConfigureInterfaces(settings);
  for (ConnectionPool* pool : ConnectionFactory::AllPools()) pool->Resume();
  // The proxy role's relay server listens in place of the peer port; the
  // suspend before a network change deleted the previous one.
  if (settings.GetBool(TransferSettings::kProxyServerEnabled) && Net::GetRelayServer() == nullptr) {
    const int64_t socksPort = settings.GetInt(TransferSettings::kSocksServerPort);
    Net::SetRelayServer(std::make_unique<RelayServer::Server>(
                            RelayServer::Server::ReadSettings(settings), Net::GetTcpPool(0)),
                        static_cast<uint16_t>(socksPort > 0 && socksPort <= 65535 ? socksPort : 0));
  }
  Session().remapCounter.store(kRemapSeconds);
  HttpServer::Start();
  if (HttpConnectionPool* httpPool = HttpConnectionPool::Current()) httpPool->OnNetworkRunning();
  SharedBufferPool::SetCacheLimit(
      std::min(DiskIOCache::ComputeLimit(CoreSettings().diskio_cache_limit.load(),
                                         SyncPlatformAPI::GetTotalMemory()),
               SharedBufferPool::kAgentCacheLimit));
  LogDebug(LogCategory::kNetwork, "TorrentSession: network resumed");
  return kRunning;
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::SuspendNetwork(
    CoUtil::Scheduler& scheduler) {
  NetworkState running = kRunning;
  if (!Session().network.compare_exchange_strong(running, kSuspended)) co_return;
  co_await SuspendNetworkServices(scheduler);
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::SuspendNetworkServices(
    CoUtil::Scheduler& scheduler) {
  // Paused pools open no new connection until the network resumes.
  for (ConnectionPool* pool : ConnectionFactory::AllPools()) pool->Pause();
  // Resuming listens again (BindListeningPort, forced).
  Net::StopUdpListening();
  co_await Net::CloseListeners();
  TorrentSession::SetListenAddress(SockAddr(), 0);
  SessionNatPmp().Stop();
  SessionUpnp().CloseSockets();
  // Requests in flight end with SE_NET_RESTART; the queued ones wait.
  if (HttpConnectionPool* httpPool = HttpConnectionPool::Current()) {
    httpPool->SuspendForNetworkRestart();
  }
  co_await HttpServer::GetServer().Close(scheduler);
  // Incoming checks nobody adopted would keep their pools from going idle.
  Relay::Connections::Instance().CloseAll();
  TunnelCheckConnection::CloseAll();
  // The next start builds the LAN sockets on the interfaces of then.
  LANDiscovery::Destroy();
  const int64_t deadline = CachedMonotonicSeconds() + kIdleWaitSeconds;
  while (!AllPoolsIdle()) {
    if (CachedMonotonicSeconds() >= deadline) {
      LogMessage(LogCategory::kNetwork,
                 "TorrentSession: connection pools not idle after %d s, suspended anyway",
                 static_cast<int>(kIdleWaitSeconds));
      break;
    }
    TunnelCheckConnection::CloseAll();
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  LogDebug(LogCategory::kNetwork, "TorrentSession: network suspended");
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::StopNetwork(CoUtil::Scheduler& scheduler) {
  const NetworkState was = Session().network.exchange(kStopped);
  if (was == kRunning) co_await SuspendNetworkServices(scheduler);
  if (was == kStopped) co_return;
  // A network that was only starting still listens.
  co_await Net::CloseListeners();
  // The LAN sockets leave first: the pools drain without them.
  LANDiscovery::Destroy();
  // Every socket end leaves its pool's poll before the pool stops: a pool
  // stopped with a socket registered would end the process.
  for (int poll = 0; poll < kPoolDrainPolls && !ConnectionFactory::PauseAllPools(); ++poll) {
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  // An instance made while the pools drained holds the service pool.
  LANDiscovery::Destroy();
  // The HTTP client pool's connections live on the pools below.
  StopHttpClientPool();
  for (ConnectionPool* pool : ConnectionFactory::AllPools()) pool->Shutdown();
  ConnectionFactory::DestroyInProcPool();
  Net::DestroyPools();
  NetQuota::Instance().Stop();
  TorrentSession::SetListenAddress(SockAddr(), 0);
  LogDebug(LogCategory::kNetwork, "TorrentSession: torn down");
}

// ---- the per-second work

void TorrentSession::Tick(int64_t /*seconds*/) {
  if (GetNetworkState() != kRunning || IsShuttingDown()) return;
  CheckEnableUPnP();
  SetNetQuotaLimits();
  PostMainLoopTick();
}

void TorrentSession::CheckEnableUPnP() {
  SessionState& session = Session();
  const bool useUpnp = GetSettings().useUpnp.load();
  const bool changed = !session.lastUseUpnpSeen || useUpnp != session.lastUseUpnp;
  // Before the first look, on is what an earlier run left: a gateway that
  // mapped through UPnP is remembered (a UPnP mapping may never expire).
  const bool wasOn = session.lastUseUpnpSeen ? session.lastUseUpnp
                                             : !CoreSettings().upnp_cached_host.Get().empty();
  if (changed) {
    session.lastUseUpnpSeen = true;
    session.lastUseUpnp = useUpnp;
    session.remapCounter.store(kRemapSeconds);
  }
  // A switch turned off maps port 0 once, so that the mapping goes; an agent
  // that never mapped asks the gateway nothing.
  if (!useUpnp && !(changed && wasOn)) return;
  Upnp& upnp = SessionUpnp();
  NatPmp& natPmp = SessionNatPmp();
  const SockAddr local = upnp.LocalMappingAddress();
  const uint16_t port = useUpnp ? ListeningPort() : 0;
  if (upnp.InProgress() == 0) {
    const int32_t before = session.remapCounter.fetch_add(1);
    const bool moved = !SameHost(local, session.lastLocal);
    if (before > kRemapSeconds - 2 || moved) {
      if (moved) {
        if (session.lastLocal.IsSet()) {
          LogDebug(LogCategory::kPortMapping | LogCategory::kDetail28,
                   "Changing IP address from %a to %a", &session.lastLocal, &local);
        } else {
          LogDebug(LogCategory::kPortMapping | LogCategory::kDetail28, "UPNP: Using IP address %a",
                   &local);
        }
        session.lastLocal = local;
      }
      session.remapCounter.store(0);
      session.mappingsRemoved.store(false);
      Upnp::Reports reports;
      reports.externalAddress = &TorrentSession::SetExternalAddress;
      reports.routerInfo = &TorrentSession::SetRouterInfo;
      upnp.SetReports(reports);
      upnp.MapPort(local, port, GetSettings().upnpTcpOnly.load());
    }
  }
  if (!natPmp.IsActive() && changed) {
    natPmp.SetAddressReport(&TorrentSession::ReportExternalAddress);
    natPmp.MapPort(local, port);
  }
  if (ServiceConnectionManager* service = Net::GetServiceConnectionManager()) {
    service->RunInNetworkThread([&upnp, &natPmp] {
      upnp.UpdateInServiceThread();
      natPmp.Refresh();
    });
  }
}

void TorrentSession::ReportExternalAddress(const SockAddr& address, bool authoritative) {
  if (address.GetFamily() != SockAddr::kFamilyIPv4 || address.IsAnyAddress() ||
      address.IsPrivate()) {
    return;
  }
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.externalMutex);
  if (!authoritative && session.externalConfirmed) return;
  session.externalAddress = address;
  if (authoritative) session.externalConfirmed = true;
}

SockAddr TorrentSession::GetExternalAddress(bool* confirmed) {
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.externalMutex);
  if (confirmed != nullptr) *confirmed = session.externalConfirmed;
  return session.externalAddress;
}

void TorrentSession::SetExternalAddress(const SockAddr& address, bool fromMapping) {
  if (address.IsAnyAddress() || address.IsLocal()) return;
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.externalMutex);
  session.externalText = address.AddressToString();
  session.externalFromMapping = fromMapping;
}

std::string TorrentSession::GetMappedExternalAddress(bool* fromMapping) {
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.externalMutex);
  if (fromMapping != nullptr) *fromMapping = session.externalFromMapping;
  return session.externalText;
}

void TorrentSession::SetRouterInfo(const std::string& friendlyName, const std::string& manufacturer,
                                   const std::string& modelName, const std::string& modelNumber) {
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.externalMutex);
  session.routerInfo = friendlyName + "\n" + manufacturer + "\n" + modelName + "\n" + modelNumber;
}

std::string TorrentSession::GetRouterInfo() {
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.externalMutex);
  return session.routerInfo;
}

void TorrentSession::SetNetQuotaLimits() {
  Net::ApplyQuotaLimits();
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::ApplyBandwidthLimits(
    CoUtil::Scheduler& /*scheduler*/) {
  for (;;) {
    const int32_t upload = CoreSettings().max_ul_rate.load();
    const int32_t download = CoreSettings().max_dl_rate.load();
    SetNetQuotaLimits();
    co_await std::suspend_always{};
    if (upload == CoreSettings().max_ul_rate.load() &&
        download == CoreSettings().max_dl_rate.load()) {
      break;
    }
  }
  // One quota thread refills the buckets of every pool: the limits are in
  // force once a whole refill period has begun after they were set (the one
  // under way may have read the old ones).
  NetQuota& quota = NetQuota::Instance();
  const uint64_t period = quota.GetPeriod();
  while (quota.IsRunning() && quota.GetPeriod() <= period + 1) co_await std::suspend_always{};
}

// ---- listening

void TorrentSession::BindListeningPort(bool force, TransferSettings& settings) {
  if (!force && !BindAddressChanged()) return;
  if (GetNetworkState() == kStopped || !Net::IsStarted()) {
    LogDebug(LogCategory::kCore, "TorrentSession: the network is not started, nothing listens");
    return;
  }
  ListenOnPeerPort(settings);
}

SockAddr TorrentSession::GetBindAddress() {
  if (CoreSettings().bind_interface.Get().empty()) return SockAddr(0u, 0);
  return NetworkConfiguration::Instance().Get().bindAddress;
}

bool TorrentSession::BindAddressChanged() {
  const SockAddr wanted = GetBindAddress();
  const int32_t bindPort = CoreSettings().bind_port.load();
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.listenMutex);
  if (session.listenAddress.GetFamily() == SockAddr::kFamilyNone) return false;
  return !SameHost(wanted, session.listenAddress) || bindPort != session.listenBindPort;
}

void TorrentSession::SetListenAddress(const SockAddr& address, int32_t bindPort) {
  SessionState& session = Session();
  std::lock_guard<std::mutex> lock(session.listenMutex);
  session.listenAddress = address;
  session.listenBindPort = bindPort;
}

uint16_t TorrentSession::GetMappedPort(int protocol) {
  NatPmp& natPmp = SessionNatPmp();
  Upnp& upnp = SessionUpnp();
  const uint16_t nat = protocol == 1 ? natPmp.mappedTcpPort.load() : natPmp.mappedUdpPort.load();
  if (nat != 0) return nat;
  return protocol == 1 ? upnp.mappedTcpPort.load() : upnp.mappedUdpPort.load();
}

// ---- shutdown

int32_t TorrentSession::VrShutdown() {
  SessionState& session = Session();
  std::lock_guard<std::mutex> hold(session.lock);
  if (!IsShuttingDown()) {
    SetShuttingDown(true);
    NatPmp& natPmp = SessionNatPmp();
    if (natPmp.mappedTcpPort.load() != 0) {
      natPmp.MapPort(session.lastLocal, 0);
      // The per-second tick that would send the deletions stops while the
      // session shuts down: one more step sends them now, or the gateway
      // keeps forwarding to a stopped agent until the lease runs out.
      if (ServiceConnectionManager* service = Net::GetServiceConnectionManager()) {
        service->RunInNetworkThread([&natPmp] { natPmp.Refresh(); });
      }
    }
    session.mappingsRemoved.store(false);
    SessionUpnp().CloseAndRemoveMappings([] { Session().mappingsRemoved.store(true); });
  }
  int32_t pending = session.mappingsRemoved.load() ? 0 : 2;
  if (!Stat::Instance().CanStop(GetMonotonicSeconds())) pending |= 4;
  return pending;
}

QM_COROUTINE TorrentSession::Coroutine TorrentSession::ShutdownAndWait(
    CoUtil::Scheduler& scheduler) {
  int polls = 0;
  while (VrShutdown() != 0) {
    if (++polls > kShutdownPolls) {
      LogMessage(LogCategory::kNetwork,
                 "Torrent session shutdown: port mappings not removed after 10 s, stopping anyway");
      break;
    }
    if (Session().shutdownPause) {
      Session().shutdownPause();
    } else {
      SleepBetweenShutdownPolls();
    }
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  SetShuttingDown(false);
  LogDebug(LogCategory::kNetwork, "Torrent session shutdown: done waiting");
  co_await StopNetwork(scheduler);
}

void TorrentSession::UsePortMappers(Upnp* upnp, NatPmp* natPmp) {
  Session().upnp = upnp;
  Session().natPmp = natPmp;
}

void TorrentSession::UseShutdownPause(std::function<void()> pause) {
  Session().shutdownPause = std::move(pause);
}
