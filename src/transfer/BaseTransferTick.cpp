// The transfer's per-second work: upkeep of its files controller and folder
// state, the error report, the counters, the indexing flag and stuck jobs.

#include "transfer/BaseTransfer.h"

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "net/KnownHosts.h"
#include "net/SyncDiscovery.h"

void BaseTransfer::SecondsTick() {
  // The known hosts' addresses reach the folder's discovery (resolved at
  // most once a minute, offered every second).
  if (SyncDiscovery* discovery = folderDiscovery_.get()) {
    knownHosts_->Refresh(
        [discovery](const SockAddr& address) { discovery->AddUnknownPeer(address); });
  }
  if (!IsStopped()) ScheduleStateSyncWithPeers();
  if (filesController != nullptr) filesController->OnTransferTick();
  FinishClosedMerges();
  ExpirePeers();
  if (!tooBigEntry_.IsNull() && !tooBigEntry_.IsValid()) {
    tooBigEntry_.Assign(nullptr);
    tooBigSize_ = 0;
  }
  UpdateIndexingFlag();
  if (SettingsLevel().GetBool(TransferSettings::kChokePeers)) UpdateNumberOfActivePeers(false);
  folderState->Tick();
  const ErrorInfo lastError = folderState->GetLastErrorInfo();
  if (static_cast<int64_t>(lastError.sync_error) != lastTransferError_) {
    listeners_.Fire(&SyncCoreListener::OnTransferError, this, lastError);
    lastTransferError_ = static_cast<int64_t>(lastError.sync_error);
  }
  if (!IsDeletePending()) UpdateCounters();
  CheckStuckJobs();
}

void BaseTransfer::UpdateIndexingFlag() {
  bool indexing = false;
  if (const std::shared_ptr<SyncFilesController> controller = filesController) {
    const bool queued = controller->liveIndexingJobs.load() > 0;
    const int64_t progress = controller->lastLocalActivityTime;
    const int64_t delay = SettingsLevel().GetInt(TransferSettings::kFsIndexingFlagDelay);
    if (progress != 0 && CachedMonotonicSeconds() - progress < delay) {
      // A periodic scan that ended after the progress has seen it through.
      indexing = controller->GetLatestScanEndTime() >= progress ? queued : true;
    } else {
      indexing = queued;
    }
    if (GetTransferType() == kSyncFolder && ShouldPrioritizeIndexing()) indexing = true;
  }
  if (indexing == indexing_) return;
  indexing_ = indexing;
  listeners_.Fire(&SyncCoreListener::OnStateSyncScheduled, this);
}

void BaseTransfer::CheckStuckJobs() {
  if (jobActivityMonitor_ == nullptr) return;
  ScopedCoreLock lock;
  if (!jobActivityMonitor_->HasStuckJobs()) return;
  if (folderState->GetErrorCodeOfScope(TransferErrorStuckJobs::kScope) != SE_NO_ERROR) return;
  folderState->HandleTransferError(std::make_shared<TransferErrorStuckJobs>(jobActivityMonitor_));
}

void BaseTransfer::UpdateCounters() {
  // The payload meter counts sent bytes in A and received bytes in B.
  const auto [sent, received] = payloadRateMeter_.Update();
  upTransferred += static_cast<int64_t>(sent);
  downTransferred += static_cast<int64_t>(received);
  upChanged = sent != 0;
  downChanged = received != 0;
  upRate = static_cast<int64_t>(payloadRateMeter_.GetRateA());
  downRate = static_cast<int64_t>(payloadRateMeter_.GetRateB());
  // The network totals come from the connections' bandwidth quota, which
  // exists only with peer connections: none are made on this build.
  networkRateMeter_.Update();
  netUpRate = static_cast<int64_t>(networkRateMeter_.GetRateA());
  netDownRate = static_cast<int64_t>(networkRateMeter_.GetRateB());
  netUpChanged = netDownChanged = 0;
  const bool loaded = filesController != nullptr && filesController->initialized;
  const auto estimate = [loaded](int64_t bytes, int64_t payloadRate, int64_t netRate) {
    if (!loaded) return int64_t{0};
    const int64_t rate = payloadRate != 0 ? payloadRate : netRate;
    return rate != 0 ? bytes / rate : 0;
  };
  secondsLeftDown = estimate(bytesLeftDown, downRate, netDownRate);
  secondsLeftUp = estimate(bytesLeftUp, upRate, netUpRate);
  if (netUpChanged != 0 || netDownChanged != 0)
    listeners_.Fire(&SyncCoreListener::OnTransferCountersChanged, this, upRate, downRate);
}

void BaseTransfer::ScheduleStateSyncWithPeers() {
  // Every 600 core seconds each peer arms its state task; peers do not
  // connect on this build, so there is none to arm.
}
