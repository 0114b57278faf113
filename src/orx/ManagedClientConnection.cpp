#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderConfig.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/DataPipe.h"
#include "net/DataPipeError.h"
#include "net/DataPipeInfo.h"
#include "net/FingerprintCheckTLSEncryptHandler.h"
#include "net/ServiceConnectionManager.h"
#include "orx/ManagedClient.h"
#include "util/BencodedDict.h"

namespace {

std::vector<std::string> SplitHostNames(const std::string& text) {
  std::vector<std::string> names;
  std::string name;
  for (const char c : text) {
    if (c == ';' || c == ',' || c == ' ') {
      if (!name.empty()) names.push_back(std::move(name));
      name.clear();
    } else {
      name.push_back(c);
    }
  }
  if (!name.empty()) names.push_back(std::move(name));
  return names;
}

// The network is started once its service pool runs (the console link's
// own pool).
bool IsNetworkUp() {
  ServiceConnectionManager* pool = Net::GetServiceConnectionManager();
  return pool != nullptr && pool->IsRunning();
}

}  // namespace

bool ManagedClient::EnsureConnection() {
  if (state_ == NOT_CONFIGURED) {
    if (!awaitingApproval_) ASSERT_FAILED();
    return false;
  }
  if (state_ == DECLINED || state_ == STOPPED || !IsNetworkUp()) {
    return false;
  }
  if (state_ == CONNECTING || socket_.IsConnected()) return socket_.IsConnected();
  CreateConnection();
  return socket_.IsConnected();
}

bool ManagedClient::WaitForIncomingConnection() {
  if (!runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled)) return false;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%sRelayServer: waiting for incoming connection from management console",
           Prefix().c_str());
  SetState(WAITING_FOR_INCOMING_CONNECTION, std::string());
  return true;
}

ManagedClient::TargetSet ManagedClient::BuildTargets(uint32_t cycleCounter) const {
  const ServerAddresses& addresses = context_.addresses;
  TargetSet targets;
  const auto add = [&targets](const ConfigAddress& address, TRANSPORT transport, bool recovery) {
    targets.insert(ConnectionTarget{address, transport, recovery});
  };
  add(addresses.DirectOrConfigured(), TRANSPORT::TCP, false);
  add(addresses.ProxyOrConfigured(), TRANSPORT::TCP, false);
  if (cycleCounter >= 4) {
    add(addresses.DirectOrConfigured(), TRANSPORT::PROXY, true);
    add(addresses.ProxyOrConfigured(), TRANSPORT::TCP, true);
    add(addresses.configured, TRANSPORT::TCP, true);
    add(addresses.configured, TRANSPORT::PROXY, true);
    const std::string override = GetCommandLineAddress();
    if (!override.empty()) {
      add(ConfigAddress(override), TRANSPORT::TCP, true);
      add(ConfigAddress(override), TRANSPORT::PROXY, true);
    }
    if (connectivityConfig_ != nullptr) {
      for (const ServerAddressList::Group& group : connectivityConfig_->GetRelays().GetGroups()) {
        for (const ConfigAddress& relay : group.addresses) add(relay, TRANSPORT::PROXY, true);
      }
    }
  }
  return targets;
}

bool ManagedClient::CreateConnection() {
  if (WaitForIncomingConnection()) return false;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%screating new connection to \"%s\"", Prefix().c_str(),
           context_.addresses.configured.HostString().c_str());
  const TargetSet targets = BuildTargets(socket_.CycleCounter());
  socket_.IncrementCycleCounter();
  socket_.Connect(targets);
  SetState(CONNECTING, std::string());
  ++cyclesStarted_;
  // No attempt could be made (no address opens): the cycle has failed now.
  if (socket_.PendingCount() == 0 && !socket_.IsConnected()) {
    SetState(NOT_CONNECTED, std::string());
  }
  return true;
}

std::unique_ptr<EncryptHandler> ManagedClient::MakeTlsHandler(const std::string& host) const {
  const bool relayRole = runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled);
  std::shared_ptr<ByteVector> fingerprint;
  if (context_.fingerprint && (relayRole || (!section_->disableCertCheck && !awaitingApproval_))) {
    fingerprint = std::make_shared<ByteVector>(*context_.fingerprint);
  }
  auto hostNames = std::make_shared<std::vector<std::string>>(SplitHostNames(
      runContext_->settings->GetString(TransferSettings::kAllowServerTrustedCertHostname)));
  std::string caPath = runContext_->settings->GetString(TransferSettings::kMcCaPath);
  // A console vouched for by the CA alone must be the one that was dialled,
  // as for HTTPS: a CA's certificate for any other name does not pass.
  if (hostNames->empty() && !fingerprint && !caPath.empty() && !host.empty()) {
    hostNames->push_back(host);
  }
  if (hostNames->empty()) hostNames.reset();
  // With nothing to check the console against (no pin yet, no trusted names,
  // no CA), the first contact is taken on trust: the console's first
  // approval or policy then pins its certificate, and until then it can give
  // no instruction.
  const bool nothingToCheck = !fingerprint && !hostNames && caPath.empty();
  return std::make_unique<FingerprintCheckTLSEncryptHandler>(
      std::move(fingerprint), std::move(hostNames), std::move(caPath), nothingToCheck);
}

std::string ManagedClient::ConsoleHostName() const {
  return context_.addresses.configured.ToString();
}

void ManagedClient::OnConnectionEstablished(SyncMessageSocket* socket) {
  if (state_ != CONNECTING) ASSERT_FAILED();
  lastConsoleError_ = 0;
  RememberConnectedAddress(socket);
  DataPipe* bottom = socket->GetBottomPipe();
  SockAddr local;
  SockAddr remote;
  if (bottom != nullptr && bottom->GetInfo()) {
    local = DataPipeInfo::AddressOrEmpty(bottom->GetInfo()->GetLocalAddress());
    remote = DataPipeInfo::AddressOrEmpty(bottom->GetInfo()->GetRemoteAddress());
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%sestablished outbound connection [%p] - local: %A, remote: %A", Prefix().c_str(),
           static_cast<const void*>(socket), &local, &remote);
  if (state_ == PENDING_APPROVAL || (state_ == CONNECTING && InRegistrationWindow())) {
    SetState(PENDING_APPROVAL, std::string());
  } else if (runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled)) {
    if (SyncManager* manager = SyncManager::Instance()) manager->MarkConfigDirty();
  }
  if (socket_.IsConnected()) {
    context_.lastSeen = CachedWallClockSeconds();
    SendRegistration();
  }
}

void ManagedClient::OnConnectionLost(SyncMessageSocket* socket, const DataPipeError& error) {
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
           "%sconnection [%p] reached EOF - error: %s", Prefix().c_str(),
           static_cast<const void*>(socket), error.ToString().c_str());
  SetState(NOT_CONNECTED, error.message);
  socket_.Reset();
  SyncManager::FireCoreEvent(&SyncCoreListener::OnManagementConnectionError, error.code,
                             error.message);
  if (runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled) ||
      cyclesStarted_ <= 2) {
    ScheduleConnectionCheck(true);
  }
}

void ManagedClient::ScheduleConnectionCheck(bool now) {
  if (state_ == CONNECTED || state_ == PENDING_APPROVAL) {
    SyncMessageSocket* live = socket_.Current();
    if (live != nullptr &&
        CachedMonotonicSeconds() - live->LastSendTime() > static_cast<int64_t>(pingInterval_)) {
      SendPing();
    }
    return;
  }
  if (state_ == WAITING_FOR_INCOMING_CONNECTION || state_ == CONNECTING ||
      state_ == NOT_CONFIGURED) {
    return;
  }
  if (runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled)) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sRelayServer mode, rechecking connection immediately", Prefix().c_str());
    EnsureConnection();
    return;
  }
  const int64_t clock = CachedMonotonicSeconds();
  if (state_ == NOT_CONNECTED && connectionCheck_.Period() == -1 && !now) {
    const int64_t delay = lastConsoleError_ != 0 ? rand() % 900 : 30;
    connectionCheck_.SetPeriod(delay);
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "%sconnection will be rechecked in %u seconds", Prefix().c_str(),
             static_cast<uint32_t>(delay));
    if (!connectionCheck_.IsDue(clock)) return;
  } else if (!now && !connectionCheck_.IsDue(clock)) {
    return;
  }
  if (!IsNetworkUp()) return;
  connectionCheck_.Restart(clock);
  EnsureConnection();
}

void ManagedClient::ConnectVia(DataPipe* pipe) {
  if (pipe == nullptr) return;
  if (heldHandOver_ == pipe) heldHandOver_ = nullptr;
  if (state_ == STOPPED || pipe->GetState() >= DataPipe::kError) {
    pipe->DeletePipePtr();
    return;
  }
  if (state_ != WAITING_FOR_INCOMING_CONNECTION || socket_.IsConnected()) {
    // Tried again at the next tick, not on every pass of the core loop; a
    // newer tunnel replaces an older one still held.
    if (heldHandOver_ != nullptr) heldHandOver_->DeletePipePtr();
    heldHandOver_ = pipe;
    return;
  }
  SockAddr remote;
  if (pipe->GetInfo()) remote = DataPipeInfo::AddressOrEmpty(pipe->GetInfo()->GetRemoteAddress());
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%screating new connection to %a via socks tunnel %p", Prefix().c_str(), &remote,
           static_cast<const void*>(pipe));
  SetState(CONNECTING, std::string());
  ++cyclesStarted_;
  socket_.ConnectVia(pipe);
  // A paused pool took no attempt: the wait goes on.
  if (socket_.PendingCount() == 0 && !socket_.IsConnected()) {
    SetState(WAITING_FOR_INCOMING_CONNECTION, std::string());
  }
}

void ManagedClient::RetryHeldHandOver() {
  if (heldHandOver_ == nullptr) return;
  ConnectVia(heldHandOver_);
}

void ManagedClient::ReleaseHeldHandOver() {
  if (heldHandOver_ == nullptr) return;
  std::exchange(heldHandOver_, nullptr)->DeletePipePtr();
}
