#include <algorithm>
#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreState.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "net/DataPipeInfo.h"
#include "net/EncryptHandlerPipe.h"
#include "net/FingerprintCheckTLSEncryptHandler.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/RelayServer.h"
#include "net/ServiceConnectionManager.h"
#include "orx/ManagedClient.h"

namespace {

ManagedClient::Socket::SocketPtr Hold(SyncMessageSocket* socket) {
  return ManagedClient::Socket::SocketPtr(socket,
                                          [](SyncMessageSocket* pipe) { DataPipe::Delete(pipe); });
}

// The console's peer id on relays: the kind byte 0x22 and 19 zeros.
PeerID ConsolePeerId() {
  return PeerID::BareKind22();
}

}  // namespace

bool ManagedClient::ConnectionTarget::operator<(const ConnectionTarget& other) const {
  if (transport != other.transport) {
    return static_cast<int32_t>(transport) < static_cast<int32_t>(other.transport);
  }
  return strcmp(address.HostString().c_str(), other.address.HostString().c_str()) < 0;
}

ManagedClient::Socket::~Socket() {
  Reset();
}

void ManagedClient::Socket::Reset() {
  current_.reset();
  pending_.clear();
}

void ManagedClient::Socket::Connect(const TargetSet& targets) {
  if (current_) ASSERT_FAILED();
  Reset();
  for (const ConnectionTarget& target : targets) ConnectTarget(target);
}

DataPipe* ManagedClient::Socket::OpenDirect(const ConnectionTarget& target) {
  ConnectionFactory::Request request(owner_->runContext_, nullptr, nullptr);
  request.links = NetQuota::NoLinks();
  request.SetTarget(target.address, TRANSPORT::TCP, nullptr);
  request.pool = Net::GetServiceConnectionManager();
  request.local = true;
  request.encryptHandler = owner_->MakeTlsHandler(target.address.ToString());
  return ConnectionFactory::Open(request);
}

DataPipe* ManagedClient::Socket::OpenViaRelay(const ConnectionTarget& target) {
  ConnectionFactory::Request request(owner_->runContext_, nullptr, nullptr);
  request.links = NetQuota::NoLinks();
  request.SetRelayTarget(target.address, TRANSPORT::PROXY, ConsolePeerId());
  request.local = true;
  request.encryptHandler = owner_->MakeTlsHandler(owner_->ConsoleHostName());
  return ConnectionFactory::Open(request);
}

void ManagedClient::Socket::ConnectTarget(const ConnectionTarget& target) {
  if (!ServerAddresses::IsKnown(target.address)) return;
  const bool relayed =
      target.transport == TRANSPORT::PROXY || target.transport == TRANSPORT::PROXY_UTP3;
  DataPipe* transport = relayed ? OpenViaRelay(target) : OpenDirect(target);
  if (transport == nullptr) return;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: connecting to %S/%s %s",
           static_cast<const void*>(this), target.address.HostString().c_str(),
           TransportToString(target.transport), target.recovery ? "(recovery)" : "");
  ConnectionPool* pool = transport->GetPool();
  if (pool == nullptr || pool->IsPausedNT()) {
    transport->DeletePipePtr();
    return;
  }
  SocketPtr socket = Hold(new SyncMessageSocket(pool, this, messageTimeout_));
  socket->BindWithNext(transport);
  pending_.push_back(Attempt{socket, target, nullptr, CachedMonotonicSeconds()});
  socket->StackInitialized();
}

void ManagedClient::Socket::ConnectVia(DataPipe* pipe) {
  Reset();
  ConnectionPool* pool = pipe->GetPool();
  auto* tls = new EncryptHandlerPipe(pool, owner_->runContext_,
                                     owner_->MakeTlsHandler(owner_->ConsoleHostName()));
  if (pool->IsPausedNT()) {
    pipe->DeletePipePtr();
    tls->DeletePipePtr();
    return;
  }
  SocketPtr socket = Hold(new SyncMessageSocket(pool, this, messageTimeout_));
  SockAddr remote;
  if (pipe->GetInfo()) remote = DataPipeInfo::AddressOrEmpty(pipe->GetInfo()->GetRemoteAddress());
  pending_.push_back(Attempt{socket,
                             ConnectionTarget{ConfigAddress(remote), TRANSPORT::PROXY, false}, pipe,
                             CachedMonotonicSeconds()});
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
           "ORX[%p]: ConnectVia tunnel=%p direct=%p", static_cast<const void*>(this),
           static_cast<const void*>(pipe), static_cast<const void*>(socket.get()));
  // The tunnel already runs on its network thread: the chain is joined and
  // started there. The socket's holder keeps it alive until then.
  SyncMessageSocket* top = socket.get();
  pipe->RunInNetworkThread([pipe, tls, top, socket] {
    tls->BindWithNextNT(pipe);
    top->BindWithNextNT(tls);
    top->StartNT();
  });
}

void ManagedClient::Socket::OnSocketConnected(SyncMessageSocket* socket) {
  const auto found = std::find_if(pending_.begin(), pending_.end(), [socket](const Attempt& each) {
    return each.socket.get() == socket;
  });
  if (found == pending_.end()) return;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: using connection %S/%s",
           static_cast<const void*>(this), found->target.address.HostString().c_str(),
           TransportToString(found->target.transport));
  Attempt attempt = std::move(*found);
  pending_.erase(found);
  SyncManager* manager = SyncManager::Instance();
  if (attempt.target.recovery) {
    if (manager != nullptr) {
      manager->GetCoreState().AddError(1, SE_MANAGEMENT_SERVER_BAD_ADDRESS, std::string(), 5, 0);
    }
  } else {
    cycleCounter_ = 0;
    if (manager != nullptr)
      manager->GetCoreState().RemoveError(SE_MANAGEMENT_SERVER_BAD_ADDRESS, 0);
  }
  // The other attempts of the cycle close with their chains.
  std::vector<Attempt> others = std::move(pending_);
  pending_.clear();
  others.clear();
  if (!TakeConnection(std::move(attempt))) return;
  owner_->OnConnectionEstablished(current_->socket.get());
}

bool ManagedClient::Socket::TakeConnection(Attempt&& attempt) {
  if (current_) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: ignored second connection on socket=%p", static_cast<const void*>(this),
             static_cast<const void*>(attempt.socket.get()));
    return false;
  }
  current_ = std::move(attempt);
  if (owner_->runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled)) {
    auto* relay = dynamic_cast<RelayServer::Server*>(Net::GetRelayServer());
    if (relay != nullptr) relay->OnMcConnectionValidated(current_->via);
  }
  return true;
}

void ManagedClient::Socket::OnSocketMessage(SyncMessageSocket* socket,
                                            ByteVectorArenaAdapter&& message) {
  if (!current_ || current_->socket.get() != socket) return;
  // The client may reset this link while it processes the message.
  const SocketPtr keep = current_->socket;
  owner_->ProcessMessage(message.data(), message.size());
}

void ManagedClient::Socket::DropStalledAttempts(int64_t now) {
  std::vector<Attempt> stalled;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (now - it->started < kAttemptSeconds) {
      ++it;
      continue;
    }
    LogMessage(LogCategory::kConsoleClient,
               "ORX[%p]: console %S/%s did not complete its handshake in %d seconds",
               static_cast<const void*>(this), it->target.address.HostString().c_str(),
               TransportToString(it->target.transport), static_cast<int>(kAttemptSeconds));
    stalled.push_back(std::move(*it));
    it = pending_.erase(it);
  }
  // The last attempt of the cycle gone: the cycle failed, as when a
  // connection is refused.
  if (stalled.empty() || current_ || !pending_.empty()) return;
  owner_->OnConnectionLost(stalled.back().socket.get(),
                           DataPipeError::WithText(SE_NET_TIMEOUT, "ORX", std::string()));
}

void ManagedClient::Socket::OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) {
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: lost socket=%p",
           static_cast<const void*>(this), static_cast<const void*>(socket));
  SocketPtr keep;
  const auto found = std::find_if(pending_.begin(), pending_.end(), [socket](const Attempt& each) {
    return each.socket.get() == socket;
  });
  if (found != pending_.end()) {
    if (error.code == SE_ENC_PEER_VERIFY_ERROR) {
      // Nothing went to it: the registration waits for a verified link.
      LogMessage(LogCategory::kConsoleClient,
                 "ORX[%p]: refused console %S/%s: its certificate is not the %s",
                 static_cast<const void*>(this), found->target.address.HostString().c_str(),
                 TransportToString(found->target.transport),
                 owner_->context_.fingerprint ? "pinned one" : "trusted one");
    }
    keep = found->socket;
    pending_.erase(found);
  }
  if (current_) {
    if (current_->socket.get() != socket) return;
    keep = current_->socket;
    current_.reset();
  } else if (!pending_.empty() || !keep) {
    // Another attempt may still connect; a socket of no attempt is an
    // earlier cycle's late word.
    return;
  }
  owner_->OnConnectionLost(socket, error);
}
