#include "net/Network.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/DataPipe.h"
#include "net/IncomingAdmission.h"
#include "net/NetQuota.h"
#include "net/NetworkConfig.h"
#include "net/TCPSocketManager.h"
#include "net/TcpListenConnections.h"
#include "net/TcpListenSocketPipe.h"
#include "net/UDPSocketManager.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencEntity.h"
#include "util/ExclusiveSpinGuard.h"

namespace {

// A group never has more managers than 16-bit numbers above its base allow.
constexpr size_t kMaxGroupSize = 65534;
constexpr long kManagerWaitNanoseconds = 10L * 1000 * 1000;

struct NetworkGlobals {
  ConnectionPoolGroup tcp{Net::kTcpGroupBase};
  ConnectionPoolGroup http{Net::kHttpGroupBase};
  std::unique_ptr<ServiceConnectionManager> service;
  std::unique_ptr<UDPSocketManager> udp4;
  std::unique_ptr<UDPSocketManager> udp6;
  std::vector<Net::BindGroup> bindGroups;
  // One per bind group, in the same order.
  std::vector<std::unique_ptr<TcpListenConnections>> listeners;
  // The proxy role's.
  std::unique_ptr<RelayListenSource> relayServer;
  uint16_t socksPort = 0;
  TcpListenConnections relayListeners;
  TcpListenConnections socksListeners;
};

NetworkGlobals& Globals() {
  // Never destroyed: network threads may outlive static destruction.
  static auto* globals = new NetworkGlobals();
  return *globals;
}

// Sleeps 10 ms at a time, a sleep cut short by a signal resumed, until the
// manager's network thread runs.
void WaitUntilLoopRuns(const ConnectionPool& manager) {
  while (!manager.IsLoopRunning()) {
    timespec left{0, kManagerWaitNanoseconds};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}

std::unique_ptr<ConnectionPool> StartTcpManager(uint16_t number) {
  auto manager = std::make_unique<TCPSocketManager>(number);
  manager->StartThreads();
  WaitUntilLoopRuns(*manager);
  return manager;
}

// The groups change on the core thread while the HTTP client's thread picks
// managers of the HTTP group (GetHttpPool, GetHttpPoolCount): their
// membership and aliases change under this lock, held exclusively only for
// the change itself.
std::shared_mutex& GroupsMutex() {
  static std::shared_mutex mutex;
  return mutex;
}

void ShutDownAll(std::vector<std::unique_ptr<ConnectionPool>>& pools, size_t from) {
  for (size_t i = from; i < pools.size(); ++i) {
    if (pools[i] != nullptr) pools[i]->Shutdown();
  }
  std::vector<std::unique_ptr<ConnectionPool>> gone;
  {
    std::unique_lock<std::shared_mutex> hold(GroupsMutex());
    for (size_t i = from; i < pools.size(); ++i) gone.push_back(std::move(pools[i]));
    pools.resize(std::min(from, pools.size()));
  }
  // Deleted outside the lock: a manager's threads may still read the groups.
}

void AddManagerSlot(std::vector<std::unique_ptr<ConnectionPool>>& pools) {
  std::unique_lock<std::shared_mutex> hold(GroupsMutex());
  pools.emplace_back();
}

void FillManagerSlot(std::unique_ptr<ConnectionPool>& slot, std::unique_ptr<ConnectionPool> made) {
  std::unique_lock<std::shared_mutex> hold(GroupsMutex());
  slot = std::move(made);
}

void BlockSigpipe() {
  sigset_t pipeOnly;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  if (pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr) != 0) {
    perror("pthread_sigmask(SIG_BLOCK, [SIGPIPE]) failed");
    _exit(2);
  }
}

// Decimal digits as the settings read them: no leading digit, or an
// overflow, reads as 0; what follows the digits is ignored.
uint32_t ReadDecimal(const std::string& text) {
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > UINT32_MAX) return 0;
  }
  return static_cast<uint32_t>(value);
}

std::string Trimmed(const std::string& text) {
  const char* kSpace = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return std::string();
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::vector<std::string> SplitAt(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    pieces.push_back(text.substr(start, end - start));
    if (end == std::string::npos) return pieces;
    start = end + 1;
  }
}

// Appends the addresses of one entry to group; the error text when the
// entry is not host:port with a port in 1..65535.
const char* ParseBindEntry(const std::string& entry, Net::HostResolver resolve,
                           Net::BindGroup& group) {
  const size_t colon = entry.rfind(':');
  if (colon == std::string::npos) return "no port";
  const uint32_t port = ReadDecimal(entry.substr(colon + 1));
  if (port == 0 || port > 65535) return "invalid port value";
  const std::string host = entry.substr(0, colon);
  for (uint8_t family : {SockAddr::kFamilyIPv4, SockAddr::kFamilyIPv6}) {
    SockAddr address = resolve(family, host);
    const uint8_t found = address.GetFamily();
    if (found != SockAddr::kFamilyIPv4 && found != SockAddr::kFamilyIPv6 &&
        found != SockAddr::kFamilyInProcess) {
      continue;
    }
    address.SetPort(static_cast<uint16_t>(port));
    group.push_back(address);
  }
  return nullptr;
}

SockAddr ResolveBindHost(uint8_t family, const std::string& host) {
  if (!NetworkInterfaces::IsConfigured()) {
    NetworkInterfaces::Configure(
        CoreSettings().bind_interface.Get(),
        TransferSettings::Global().GetString(TransferSettings::kNetLanMask));
  }
  return NetworkInterfaces::ResolveListenAddress(family, host);
}

// A setting's count clamped to what a group can hold.
size_t GroupSize(int32_t count) {
  return static_cast<size_t>(std::clamp<int64_t>(count, 1, kMaxGroupSize));
}

// Raises net.tcp.threads to n; a read-only value in force refuses, with the
// settings' own line.
void RaiseTcpThreadCount(TransferSettings& settings, size_t n) {
  BencEntity count;
  count.SetInt(static_cast<int32_t>(n));
  settings.SetValue(TransferSettings::kNetTcpThreads, &count, nullptr);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "increased TCP thread count to %z to match bind address count", n);
}

// A listener of the peer port on pool, entered in the pool's listen set; none
// while the pool is paused, and none for a family the settings turned off,
// which is no error: the listen set skips the address.
TcpListenSocketPipe* MakePeerListener(ConnectionPool* pool, const SockAddr& address) {
  if (!pool->IsRunning() || NetworkInterfaces::IsProtocolDisabled(address.GetFamily())) {
    return nullptr;
  }
  auto* pipe = new TcpListenSocketPipe(pool, address, false, true);
  pipe->AdmitThrough(&IncomingAdmission::ForPeers());
  std::lock_guard<std::mutex> hold(pool->ListenLock());
  pool->ListenPipes().insert(pipe);
  return pipe;
}

// A listener of the relay server on TCP manager 0; none while it is paused.
TcpListenSocketPipe* MakeRelayListener(NetworkGlobals& globals, const SockAddr& address,
                                       bool socks) {
  ConnectionPool* pool = globals.tcp.Resolve().pools[0].get();
  if (!pool->IsRunning()) return nullptr;
  TcpListenSocketPipe* pipe = globals.relayServer->MakeListener(pool, address, socks);
  std::lock_guard<std::mutex> hold(pool->ListenLock());
  pool->ListenPipes().insert(pipe);
  return pipe;
}

// The proxy role's listening: the relay port (bind_port) and the SOCKS port.
bool ListenAsRelay(NetworkGlobals& globals, const SockAddr& ipv4, const SockAddr& ipv6) {
  if (CoreSettings().bind_port.load() != 0) {
    const bool listening = globals.relayListeners.Update(
        [&globals](const SockAddr& address) { return MakeRelayListener(globals, address, false); },
        {ipv4, ipv6});
    if (!listening) return false;
  }
  if (globals.socksPort == 0) return true;
  std::vector<SockAddr> socks = {ipv4, ipv6};
  for (SockAddr& address : socks) address.SetPort(globals.socksPort);
  return globals.socksListeners.Update(
      [&globals](const SockAddr& address) { return MakeRelayListener(globals, address, true); },
      socks);
}

// Bind group index listens on TCP manager index.
bool ListenOnGroup(NetworkGlobals& globals, size_t index) {
  ConnectionPool* pool = globals.tcp.pools[index].get();
  return globals.listeners[index]->Update(
      [pool](const SockAddr& address) { return MakePeerListener(pool, address); },
      globals.bindGroups[index]);
}

// The connection factory opens TCP connections on the TCP group's managers.
void PublishTcpPools(const ConnectionPoolGroup& tcp) {
  std::vector<ConnectionPool*> pools;
  for (const std::unique_ptr<ConnectionPool>& pool : tcp.pools) pools.push_back(pool.get());
  ConnectionFactory::SetTcpPools(std::move(pools));
}

}  // namespace

// ---- RelayListenSource

QM_COROUTINE CoTask::BaseTask<std::suspend_always> RelayListenSource::Stop(CoUtil::Scheduler&) {
  co_return;
}

void RelayListenSource::OnIncomingPipe(DataPipe* pipe) {
  pipe->DeletePipePtr();
}

// ---- ConnectionPoolGroup

ConnectionPoolGroup& ConnectionPoolGroup::Resolve() {
  ConnectionPoolGroup* group = this;
  while (group->alias != nullptr) group = group->alias;
  return *group;
}

void ConnectionPoolGroup::Resize(size_t n) {
  if (n < 1 || n > kMaxGroupSize) ASSERT_FATAL();
  {
    std::unique_lock<std::shared_mutex> hold(GroupsMutex());
    alias = nullptr;
  }
  ShutDownAll(pools, n);
  while (pools.size() < n) {
    // The slot exists, empty, while its manager starts.
    AddManagerSlot(pools);
    FillManagerSlot(pools.back(),
                    StartTcpManager(static_cast<uint16_t>(baseIndex + pools.size() - 1)));
  }
}

void ConnectionPoolGroup::AliasTo(ConnectionPoolGroup* target) {
  ShutDownAll(pools, 0);
  std::unique_lock<std::shared_mutex> hold(GroupsMutex());
  alias = target;
}

void ConnectionPoolGroup::Destroy() {
  ShutDownAll(pools, 0);
  std::unique_lock<std::shared_mutex> hold(GroupsMutex());
  alias = nullptr;
}

namespace Net {

const char* SocketErrorToString(int32_t error) {
  switch (error) {
    case 0:
      return nullptr;
    case EPERM:
      return "Operation not permitted (blocked by a firewall or a security policy)";
    case EFBIG:
      return "File too large (the message is larger than the socket takes)";
    case ECONNABORTED:
      return "Connection aborted by the local system";
    case ETIMEDOUT:
      return "Connection timed out (the peer did not answer)";
    case kPolicyRefusedError:
      return "Refused by the network policy of the agent";
    default:
      break;
  }
  thread_local char text[256];
  // The GNU form returns its text, which may be a static string and not the
  // buffer.
  const char* system = strerror_r(error, text, sizeof(text));
  if (system != text) {
    std::strncpy(text, system, sizeof(text) - 1);
    text[sizeof(text) - 1] = '\0';
  }
  return text;
}

void Start() {
  NetworkGlobals& globals = Globals();
  ConnectionPoolGroup& tcp = globals.tcp.Resolve();
  if (!tcp.pools.empty() && tcp.pools[0] != nullptr) return;
  BlockSigpipe();
  NetQuota::Instance().Start();
  ApplyQuotaLimits();
  {
    // The core's refresh of the network configuration never sees half the
    // managers.
    SharedSpinGuard hold(&NetworkConfiguration::Instance().Gate());
    globals.udp4 = std::make_unique<UDPSocketManager>("UDP4");
    if (!CoreSettings().net_disable_incoming_ipv6.load()) {
      globals.udp6 = std::make_unique<UDPSocketManager>("UDP6");
    }
  }
  ConnectionFactory::SetUdpPools(globals.udp4.get(), globals.udp6.get());
  if (!globals.tcp.pools.empty()) ASSERT_FATAL();
  AddManagerSlot(globals.tcp.pools);
  FillManagerSlot(globals.tcp.pools[0], StartTcpManager(globals.tcp.baseIndex));
  PublishTcpPools(globals.tcp);
  globals.http.AliasTo(&globals.tcp);
  StartServiceConnectionManager();
}

void ApplyQuotaLimits() {
  const CoreSettingsRecord& settings = CoreSettings();
  const int32_t upload = settings.max_ul_rate.load();
  const int32_t download = settings.max_dl_rate.load();
  NetQuota::Instance().SetLimits(static_cast<uint32_t>(upload) * 1024, upload > 0,
                                 static_cast<uint32_t>(download) * 1024, download > 0,
                                 settings.rate_limit_local_peers.load());
}

bool IsStarted() {
  ConnectionPoolGroup& tcp = Globals().tcp.Resolve();
  return !tcp.pools.empty() && tcp.pools[0] != nullptr;
}

void StartServiceConnectionManager() {
  NetworkGlobals& globals = Globals();
  if (globals.service != nullptr) return;
  auto manager = std::make_unique<ServiceConnectionManager>("ServiceConnectionManager", 0);
  manager->StartThreads();
  WaitUntilLoopRuns(*manager);
  globals.service = std::move(manager);
  SetServiceConnectionManager(globals.service.get());
}

std::vector<BindGroup> ParseBindGroups(const std::string& text, HostResolver resolve) {
  std::vector<BindGroup> groups;
  if (text.empty()) return groups;
  for (const std::string& piece : SplitAt(text, ';')) {
    BindGroup group;
    for (const std::string& raw : SplitAt(piece, ',')) {
      const std::string entry = Trimmed(raw);
      if (entry.empty()) continue;
      if (const char* error = ParseBindEntry(entry, resolve, group); error != nullptr) {
        LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                 "failed to parse bind address %s, ignored. Error=%S", entry.c_str(), error);
      }
    }
    if (!group.empty()) groups.push_back(std::move(group));
  }
  return groups;
}

bool SetTcpListenPort(const SockAddr& ipv4, const SockAddr& ipv6, TransferSettings& settings) {
  NetworkGlobals& globals = Globals();
  if (globals.relayServer != nullptr) return ListenAsRelay(globals, ipv4, ipv6);
  globals.bindGroups.clear();
  globals.bindGroups.push_back({ipv4, ipv6});
  for (BindGroup& group : ParseBindGroups(
           settings.GetString(TransferSettings::kNetTcpMultiportBind), &ResolveBindHost)) {
    globals.bindGroups.push_back(std::move(group));
  }
  const size_t n = globals.bindGroups.size();
  if (settings.GetInt(TransferSettings::kNetTcpThreads) < static_cast<int64_t>(n)) {
    RaiseTcpThreadCount(settings, n);
  }
  globals.listeners.resize(n);
  for (std::unique_ptr<TcpListenConnections>& group : globals.listeners) {
    if (group == nullptr) group = std::make_unique<TcpListenConnections>();
  }
  globals.tcp.Resize(std::max(GroupSize(settings.GetInt(TransferSettings::kNetTcpThreads)), n));
  PublishTcpPools(globals.tcp);
  const int32_t httpThreads = settings.GetInt(TransferSettings::kNetHttpThreads);
  if (httpThreads != 0) {
    globals.http.Resize(GroupSize(httpThreads));
  } else {
    globals.http.AliasTo(&globals.tcp);
  }
  for (size_t i = 0; i < n; ++i) {
    if (!ListenOnGroup(globals, i)) return false;
  }
  return true;
}

QM_COROUTINE CoTask::BaseTask<std::suspend_always> CloseListeners() {
  NetworkGlobals& globals = Globals();
  globals.socksListeners.Clear();
  globals.relayListeners.Clear();
  for (std::unique_ptr<TcpListenConnections>& group : globals.listeners) group->Clear();
  if (globals.relayServer != nullptr) {
    CoUtil::Scheduler scheduler;
    co_await globals.relayServer->Stop(scheduler);
    // Links it gave up on would call a deleted server.
    if (globals.relayServer->StopTimedOut()) static_cast<void>(globals.relayServer.release());
  }
  globals.relayServer.reset();
}


void DestroyPools() {
  NetworkGlobals& globals = Globals();
  ConnectionFactory::SetUdpPools(nullptr, nullptr);
  globals.udp4.reset();
  globals.udp6.reset();
  SetServiceConnectionManager(nullptr);
  if (globals.service != nullptr) globals.service->Shutdown();
  globals.service.reset();
  globals.listeners.clear();
  ConnectionFactory::SetTcpPools({});
  globals.http.Destroy();
  globals.tcp.Destroy();
}

UDPSocketManager* GetUdpManager(bool ipv6) {
  NetworkGlobals& globals = Globals();
  return ipv6 ? globals.udp6.get() : globals.udp4.get();
}

void StopUdpListening() {
  NetworkGlobals& globals = Globals();
  if (globals.udp4 != nullptr) globals.udp4->StopListening();
  if (globals.udp6 != nullptr) globals.udp6->StopListening();
}

ConnectionPool* GetTcpPool(size_t index) {
  std::shared_lock<std::shared_mutex> hold(GroupsMutex());
  ConnectionPoolGroup& group = TcpGroup().Resolve();
  return index < group.pools.size() ? group.pools[index].get() : nullptr;
}

ConnectionPool* GetHttpPool(size_t index) {
  std::shared_lock<std::shared_mutex> hold(GroupsMutex());
  ConnectionPoolGroup& group = HttpGroup().Resolve();
  return index < group.pools.size() ? group.pools[index].get() : nullptr;
}

size_t GetHttpPoolCount() {
  std::shared_lock<std::shared_mutex> hold(GroupsMutex());
  return HttpGroup().Resolve().pools.size();
}

RelayListenSource* GetRelayServer() {
  return Globals().relayServer.get();
}

void SetRelayServer(std::unique_ptr<RelayListenSource> server, uint16_t socksPort) {
  NetworkGlobals& globals = Globals();
  globals.relayServer = std::move(server);
  globals.socksPort = socksPort;
}

ConnectionPoolGroup& TcpGroup() {
  return Globals().tcp;
}

ConnectionPoolGroup& HttpGroup() {
  return Globals().http;
}

}  // namespace Net
