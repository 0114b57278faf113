// The core manager's side of a network change (core/NetworkChange.h runs it):
// the reload coroutine, the network's start and stop halves, and the LAN
// packets that reach the core thread.

#include <memory>

#include "core/ApplySettingsChange.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "crypto/AppSecrets.h"
#include "logging/Log.h"
#include "net/LANDiscovery.h"
#include "net/SyncDiscovery.h"
#include "net/SyncPacket.h"
#include "net/SyncPacketInfo.h"
#include "net/TrackerController.h"
#include "torrent/TorrentSession.h"
#include "util/BencEntity.h"

QM_COROUTINE SyncManager::CoreCoroutine SyncManager::ReloadNetwork(
    CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type) {
  // The trackers' servers and registrations are made anew on the new network.
  Tracker::Controller::Instance().Clear();
  LogMessage(LogCategory::kCore, "We are about network reload");
  coreState_.SetNetworkAvailable(type != NetworkState::NO_NETWORK);
  Stop(SuspendState::kNetworkChange, 0);
  // Every share announces itself on the LAN again.
  SyncDiscovery::ResetLanPings();
  co_await StopNetwork(scheduler);
  if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  TorrentSession::ResumeNetwork(*runContext_->settings);
  StartNetwork(type);
  SyncDiscovery::RegisterAllWithTrackers();
  if (managedClient_ != nullptr) managedClient_->Resume();
  if (type != NetworkState::NO_NETWORK) Start(SuspendState::kNetworkChange);
  ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnNetworkReloaded);
  LogMessage(LogCategory::kCore, "Network reloaded");
  CheckBindPort();
  AppSecrets::Instance().ReportDecryptFailure(coreState_);
}

QM_COROUTINE SyncManager::CoreCoroutine SyncManager::StopNetwork(CoUtil::Scheduler& scheduler) {
  if (managedClient_ != nullptr) managedClient_->Stop();
  co_await TorrentSession::SuspendNetwork(scheduler);
}

namespace {

// LAN discovery's receiver, on the service thread.
bool SyncManagerLanReceiver(const SockAddr& source, const SockAddr& destination,
                            const uint8_t* bytes, size_t length) {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr && manager->OnLanPacket(source, destination, bytes, length);
}

}  // namespace

void SyncManager::StartNetwork(NetworkState::ConnectionType type) {
  if (type == NetworkState::NO_NETWORK) return;
  AssertCoreLockHeld();
  ApplyNetworkSettings();
  TorrentSession::BindListeningPort(true, *runContext_->settings);
  LANDiscovery::SetReceiver(&SyncManagerLanReceiver);
  LANDiscovery::Get();
}

int64_t SyncManager::GetNetDefaultTimeout() const {
  return runContext_->settings->GetInt(TransferSettings::kNetDefaultTimeout);
}

void SyncManager::ProcessLanPacket(const ByteVector& bytes, const SyncPacketInfo& info) {
  BencEntity dictionary;
  if (!SyncPacket::ParseBody(bytes.data(), bytes.size(), dictionary)) return;
  SyncDiscovery::DispatchLanPacket(dictionary, info);
}
