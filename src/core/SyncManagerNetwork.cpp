// The core manager's network change (the reload of the network in one
// coroutine task) and its intake of LAN datagrams.

#include <limits>
#include <memory>

#include "core/ApplySettingsChange.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncThreadMessage.h"
#include "crypto/AppSecrets.h"
#include "logging/Log.h"
#include "net/SyncPacket.h"
#include "statistics/Stat.h"
#include "torrent/TorrentSession.h"
#include "util/BencEntity.h"
#include "util/TimeBase.h"

namespace {

// Drops of LAN packets are logged at most once in this many seconds.
constexpr int64_t kLanDropLogInterval = 60;

// Process-wide, so that a packet message still queued never refers to a
// manager that has gone.
std::atomic<int64_t> gQueuedLanPackets{0};
std::atomic<uint64_t> gDroppedLanPackets{0};
std::atomic<int64_t> gLastLanDropLog{std::numeric_limits<int64_t>::min()};

// A received sync packet on its way to the core thread; it counts as queued
// until it has run or been dropped with the queue.
class SyncProcessPacketThreadMessage final : public SyncThreadMessage {
 public:
  SyncProcessPacketThreadMessage(ByteVector bytes, const LanPacketOrigin& origin)
      : bytes_(std::move(bytes)), origin_(origin) {}
  ~SyncProcessPacketThreadMessage() override { gQueuedLanPackets.fetch_sub(1); }

  void Run() override {
    if (SyncManager* manager = SyncManager::Instance()) manager->ProcessLanPacket(bytes_, origin_);
  }

 private:
  const ByteVector bytes_;
  const LanPacketOrigin origin_;
};

void NoteDroppedLanPacket() {
  const uint64_t dropped = gDroppedLanPackets.fetch_add(1) + 1;
  const int64_t now = GetMonotonicSeconds();
  int64_t last = gLastLanDropLog.load();
  if (last != std::numeric_limits<int64_t>::min() && now - last < kLanDropLogInterval) return;
  if (!gLastLanDropLog.compare_exchange_strong(last, now)) return;
  LogMessage(LogCategory::kCore, "LAN packets dropped, the core thread is behind: %z so far",
             dropped);
}

}  // namespace

void SyncManager::ScheduleNetworkChange(NetworkState::ConnectionType type) {
  // A request made while stopping is dropped: nothing would ever run it.
  if (stopping_.load()) return;
  if (IsNetworkChangeRunning()) {
    PostFunctionToMessageThread([this, type] { ScheduleNetworkChange(type); });
    return;
  }
  ChangeNetwork(type);
}

bool SyncManager::ChangeNetwork(NetworkState::ConnectionType type) {
  if (IsNetworkChangeRunning() || stopping_.load()) return false;
  networkChangeTask_ = std::make_unique<CoreCoTask>(
      [this, type](CoUtil::Scheduler& scheduler) { return ReloadNetwork(scheduler, type); },
      "SyncManager::ChangeNetwork");
  networkChangeTask_->Schedule("ChangeNetwork");
  return true;
}

bool SyncManager::IsNetworkChangeRunning() const {
  return networkChangeTask_ != nullptr && networkChangeTask_->IsRunning();
}

QM_COROUTINE SyncManager::CoreCoroutine SyncManager::ReloadNetwork(
    CoUtil::Scheduler& scheduler, NetworkState::ConnectionType type) {
  LogMessage(LogCategory::kCore, "We are about network reload");
  coreState_.SetNetworkAvailable(type != NetworkState::NO_NETWORK);
  Stop(SuspendState::kNetworkChange, 0);
  // The folder discoveries' LAN announcements and the tracker servers are
  // not built yet: nothing to reset.
  co_await StopNetwork(scheduler);
  if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  // No tunnel checks and no connection pools exist yet: nothing to close or
  // to drain.
  TorrentSession::StartNetwork(*runContext_->settings);
  StartNetwork(type);
  if (managedClient_ != nullptr) managedClient_->Resume();
  if (type != NetworkState::NO_NETWORK) Start(SuspendState::kNetworkChange);
  ListenerList::Core().Fire(&SyncCoreListener::OnNetworkReloaded);
  LogMessage(LogCategory::kCore, "Network reloaded");
  CheckBindPort();
  AppSecrets::Instance().ReportDecryptFailure(coreState_);
}

QM_COROUTINE SyncManager::CoreCoroutine SyncManager::StopNetwork(CoUtil::Scheduler& scheduler) {
  if (managedClient_ != nullptr) managedClient_->Stop();
  co_await TorrentSession::StopNetwork(scheduler);
}

void SyncManager::StartNetwork(NetworkState::ConnectionType type) {
  if (type == NetworkState::NO_NETWORK) return;
  AssertCoreLockHeld();
  ApplyNetworkSettings();
  TorrentSession::StartListening(true, *runContext_->settings);
}

int64_t SyncManager::GetNetDefaultTimeout() const {
  return runContext_->settings->GetInt(TransferSettings::kNetDefaultTimeout);
}

bool SyncManager::OnLanPacket(const SockAddr& source, const SockAddr& local, const uint8_t* bytes,
                              size_t length) {
  if (transfersStopped_.load() || stopping_.load()) return false;
  const int32_t kind = SyncPacket::GetKind(bytes, length);
  if (kind == 0) {
    Stat::Instance().lanUnknownBytes.fetch_add(length);
    return false;
  }
  // A flood must not grow the core thread's queue without bound.
  if (gQueuedLanPackets.fetch_add(1) >= kMaxQueuedLanPackets) {
    gQueuedLanPackets.fetch_sub(1);
    NoteDroppedLanPacket();
    return false;
  }
  return PostToMessageThread(std::make_unique<SyncProcessPacketThreadMessage>(
      ByteVector(bytes, length), LanPacketOrigin{source, local, 0, kind}));
}

void SyncManager::ProcessLanPacket(const ByteVector& bytes, const LanPacketOrigin&) {
  BencEntity dictionary;
  if (!SyncPacket::ParseBody(bytes.data(), bytes.size(), dictionary)) return;
  // The folder discoveries that the packet is offered to are not built yet.
}

int64_t SyncManager::GetQueuedLanPackets() {
  return gQueuedLanPackets.load();
}

uint64_t SyncManager::GetDroppedLanPackets() {
  return gDroppedLanPackets.load();
}
