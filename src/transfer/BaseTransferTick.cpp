// The transfer's per-second work: upkeep of its files controller and folder
// state, the error report, the counters, the indexing flag and stuck jobs.

#include "transfer/BaseTransfer.h"

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferWarningSilentKnownHosts.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "net/KnownHosts.h"
#include "net/SyncDiscovery.h"
#include "orx/TransferEventHandler.h"
#include "shared-locks/SharedLocksServer.h"
#include "transfer/TransferLocksHost.h"

void BaseTransfer::SecondsTick() {
  eventsLog_->OnTick();
  // The known hosts' addresses reach the folder's discovery (resolved at
  // most once a minute, offered every second).
  if (SyncDiscovery* discovery = folderDiscovery_.get()) {
    knownHosts_->Refresh(
        [discovery](const SockAddr& address) { discovery->AddUnknownPeer(address); });
  }
  if (!IsStopped()) ScheduleStateSyncWithPeers();
  if (filesController != nullptr) filesController->OnTransferTick();
  if (sharedLocksServer_ != nullptr) sharedLocksServer_->GetServer()->OnTick();
  FinishClosedMerges();
  ExpirePeers();
  if (!tooBigEntry_.IsNull() && !tooBigEntry_.IsValid()) {
    tooBigEntry_.Assign(nullptr);
    tooBigSize_ = 0;
  }
  UpdateIndexingFlag();
  UpdateSilentKnownHosts();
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
    if (GetTransferType() == kSyncFolder && IsBlockedByInitialIndexing()) indexing = true;
  }
  if (indexing == indexing_) return;
  indexing_ = indexing;
  listeners_.Fire(&SyncCoreListener::OnStateSyncScheduled, this);
}

void BaseTransfer::UpdateSilentKnownHosts() {
  std::vector<std::string> silent;
  // A stopped folder or one without discovery tries no host.
  if (folderDiscovery_ != nullptr && knownHosts_->IsUsed() && !IsStopped()) {
    const int64_t now = CachedMonotonicSeconds();
    for (const std::unique_ptr<KnownHosts::Host>& host : knownHosts_->GetHosts()) {
      const std::set<SockAddr>& addresses = host->GetAddresses();
      const bool answered =
          std::any_of(peers_.begin(), peers_.end(), [&](const std::shared_ptr<SyncPeer>& peer) {
            return peer->IsOnline() && addresses.count(peer->GetAddress()) != 0;
          });
      if (answered || host->GetLastAnswer() == 0) host->SetLastAnswer(now);
      if (now - host->GetLastAnswer() >= TransferWarningSilentKnownHosts::kSilenceSeconds) {
        silent.push_back(host->GetHost() + ":" + std::to_string(host->GetPort()));
      }
    }
  }
  folderState->UpdateSilentKnownHostsWarning(std::move(silent));
}

void BaseTransfer::CheckStuckJobs() {
  if (jobActivityMonitor_ == nullptr) return;
  ScopedCoreLock lock;
  if (!jobActivityMonitor_->HasStuckJobs()) return;
  if (folderState->GetErrorCodeOfScope(TransferErrorStuckJobs::kScope) != SE_NO_ERROR) return;
  folderState->HandleTransferError(std::make_shared<TransferErrorStuckJobs>(jobActivityMonitor_));
}
