#include "net/RelayConnections.h"

#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionFactory.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"
#include "util/BencodedDict.h"

namespace Relay {

namespace {

std::shared_ptr<RunContext> RelayCoreRunContext() {
  const SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetRunContext() : nullptr;
}

}  // namespace

bool Connections::Key::operator<(const Key& other) const {
  if (transport != other.transport) return transport < other.transport;
  return std::strcmp(address.HostString().c_str(), other.address.HostString().c_str()) < 0;
}

Connections& Connections::Instance() {
  static Connections registry(RelayCoreRunContext(), PeerID::GetCurrent(),
                              NetQuota::Instance().GetLinks(),
                              DataPipeMessageThreadConfig::Default(), &CachedWallClockSeconds);
  return registry;
}

Connections::Connections(std::shared_ptr<RunContext> runContext, const PeerID& local,
                         const Quota::Links& links, DataPipeMessageThreadConfig& config,
                         Clock clock)
    : runContext_(std::move(runContext)),
      local_(local),
      links_(links),
      config_(config),
      clock_(std::move(clock)) {}

Connections::~Connections() = default;

Socket* Connections::Connect(const ConfigAddress& relay, TRANSPORT transport,
                             const PeerID& remote) {
  TRANSPORT socketTransport = TRANSPORT::PROXY;
  if (transport == TRANSPORT::uTP3) {
    socketTransport = TRANSPORT::PROXY_UTP3;
  } else if (transport != TRANSPORT::TCP) {
    ASSERT_FATAL();
  }
  ConnectionPool* pool = ConnectionFactory::GetPool(relay.GetSockAddr(), transport);
  if (pool == nullptr) return nullptr;
  auto* socket = new Socket(pool, socketTransport, relay.GetSockAddr(), ConnectionID{remote, 0},
                            links_, false);
  RelayConnectionEntry& entry = entries_[Key{transport, relay}];
  if (entry.link != nullptr) {
    socket->SetLink(entry.link);
    return socket;
  }
  // A paused pool takes no new chain: the socket fails when it starts.
  if (!pool->IsRunning()) return socket;
  ConnectionFactory::Request request(runContext_, nullptr, nullptr);
  request.SetTarget(relay, transport, nullptr);
  request.pool = pool;
  // The link's own transport is counted in the fixed quota class, not by
  // the relay's address.
  request.local = true;
  DataPipe* below = ConnectionFactory::Open(request);
  if (below == nullptr) {
    entry.lastError = DataPipeError(SE_NET_PROTOCOL_DISABLED);
    entry.time = clock_();
    return socket;
  }
  auto* link = new Connection(pool, relay, transport, local_, this, pool->DefaultNetworkTimeout(),
                              links_, config_);
  std::shared_ptr<Connection> owner(link, [](Connection* pipe) { DataPipe::Delete(pipe); });
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "Relay: created relay[%s] connection %p",
           relay.HostString().c_str(), link);
  link->BindWithNext(below);
  entry.link = owner;
  entry.serial = link->GetSerial();
  entry.lastError = DataPipeError();
  entry.time = clock_();
  link->StackInitialized();
  socket->SetLink(owner);
  return socket;
}

void Connections::OnRelayConnectionState(const ConfigAddress& relay, TRANSPORT transport,
                                         uint64_t serial, DataPipe::State state,
                                         const DataPipeError& error) {
  auto it = entries_.find(Key{transport, relay});
  // A link the entry no longer holds (it failed and a new one was made)
  // changes nothing.
  if (it != entries_.end() && it->second.serial != serial) return;
  if (state > DataPipe::kReady) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "Relay: Connection to the relay[%s] has been lost (%s)", relay.HostString().c_str(),
             error.ToString().c_str());
  }
  RelayConnectionEntry& entry = it != entries_.end() ? it->second : entries_[Key{transport, relay}];
  entry.time = clock_();
  entry.lastError = error;
  if (state > DataPipe::kReady) entry.link.reset();
}

bool Connections::OnIncomingSocket(Socket* socket) {
  TunnelCheckConnection::ProcessIncoming(runContext_, socket, false, PeerID());
  return true;
}

void Connections::CloseAll() {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "Relay: Relay::Connections::CloseAll");
  for (auto& [key, entry] : entries_) {
    entry.lastError = DataPipeError(SE_NET_RESTART);
    entry.time = clock_();
    entry.link.reset();
  }
}

void Connections::GetStatus(BencodedDict& dictionary) const {
  for (const auto& [key, entry] : entries_) {
    const std::string name = key.address.ToString() + ":" + std::to_string(key.address.Port());
    BencEntity* outer = dictionary.Find(name);
    if (outer == nullptr) outer = dictionary.InsertDict(name);
    BencEntity* inner = outer->AsDict().InsertDict(TransportToString(key.transport));
    BencodedDict& status = inner->AsDict();
    status.InsertInt64("t", entry.time);
    if (entry.link != nullptr) {
      status.InsertString("error", "");
      status.InsertString("msg",
                          entry.link->GetState() == DataPipe::kConnected ? "connected" : "connecting");
    } else {
      status.InsertString("error",
                          entry.lastError.code != SE_NO_ERROR ? entry.lastError.ToString() : "");
      status.InsertString("msg", "disconnected");
    }
  }
}

std::shared_ptr<Connection> Connections::FindLink(const ConfigAddress& relay,
                                                  TRANSPORT transport) const {
  auto it = entries_.find(Key{transport, relay});
  return it != entries_.end() ? it->second.link : nullptr;
}

}  // namespace Relay
