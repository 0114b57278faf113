#include "gui/SyncUIListener.h"

#include <algorithm>
#include <utility>

#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "event-notifications/desktop/SyncUserNotifications.h"
#include "transfer/BaseTransfer.h"

namespace {

// The direction's phase for the second: outstanding data that grew starts
// it (1), data left keeps it going (2), none left finishes it (3).
void StepPhase(int64_t remaining, int64_t& lastRemaining, int64_t& total, int32_t& phase) {
  const int64_t delta = lastRemaining - remaining;
  if (delta < 0) {
    if (total == 0) phase = 1;
    total += -delta;
  } else if (remaining == 0) {
    if (total != 0) phase = 3;
    total = 0;
  } else if (total != 0 && phase == 0) {
    phase = 2;
  }
  lastRemaining = remaining;
}

bool IsCorePaused() {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr && manager->IsPaused();
}

// The first transfer that is neither pending deletion nor paused, when the
// core has one.
bool HasRunningTransfer() {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return false;
  for (const BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (!transfer->IsDeletePending() && !transfer->IsPaused()) return true;
  }
  return false;
}

}  // namespace

SyncUIListenerController* SyncUIListenerController::GetInstance() {
  static SyncUIListenerController* instance = new SyncUIListenerController();
  return instance;
}

SyncUIListenerController::SyncUIListenerController() {
  Listener<SyncCoreListener*>(this, "SyncUIListenerController").Register();
}

SyncUIListenerController::~SyncUIListenerController() {
  Listener<SyncCoreListener*>::Unregister(this);
  activities_.clear();
  // Its destructor takes it out of listeners_.
  notifications_.reset();
  listeners_.clear();
}

template <typename Call>
void SyncUIListenerController::FanOut(Call&& call) {
  for (size_t i = 0; i < listeners_.size(); ++i) {
    SyncUIListener* listener = listeners_[i].Get();
    if (listener != nullptr) call(*listener);
  }
}

bool SyncUIListenerController::AddListener(const Listener<SyncUIListener*>& handle) {
  if (handle.Get() == nullptr) return false;
  ScopedCoreLock lock;
  for (const Listener<SyncUIListener*>& known : listeners_) {
    if (known.Get() == handle.Get()) return false;
  }
  listeners_.push_back(handle);
  return Listener<SyncCoreListener*>(handle.Get(), handle.GetName()).Register();
}

bool SyncUIListenerController::RemoveListener(SyncUIListener* listener) {
  ScopedCoreLock lock;
  const auto found = std::find_if(
      listeners_.begin(), listeners_.end(),
      [listener](const Listener<SyncUIListener*>& known) { return known.Get() == listener; });
  const bool listed = found != listeners_.end();
  if (listed) listeners_.erase(found);
  const bool unregistered = Listener<SyncCoreListener*>::Unregister(listener);
  return listed && unregistered;
}

void SyncUIListenerController::SetNotificationsEnabled(bool enabled) {
  if (enabled) {
    if (notifications_ == nullptr) notifications_ = std::make_unique<SyncUserNotifications>(this);
  } else {
    notifications_.reset();
  }
}

TransferProgress SyncUIListenerController::GetTransferProgress(BaseTransfer* transfer) const {
  AssertCoreLockHeld();
  TransferProgress progress;
  const TransferActivity* activity = FindActivity(transfer);
  if (activity == nullptr) return progress;
  if (activity->downloadTotal != 0) {
    progress.downloadPercent =
        static_cast<int32_t>(100 - activity->lastDownloadRemaining * 100 / activity->downloadTotal);
  }
  if (activity->uploadTotal != 0) {
    progress.uploadPercent =
        static_cast<int32_t>(100 - activity->lastUploadRemaining * 100 / activity->uploadTotal);
  }
  const uint64_t downRate = static_cast<uint64_t>(std::max<int64_t>(transfer->downRate, 0));
  const uint64_t upRate = static_cast<uint64_t>(std::max<int64_t>(transfer->upRate, 0));
  if (downRate != 0) {
    progress.downloadSecondsLeft =
        static_cast<int64_t>(static_cast<uint64_t>(activity->lastDownloadRemaining) / downRate);
  }
  if (upRate != 0) {
    progress.uploadSecondsLeft =
        static_cast<int64_t>(static_cast<uint64_t>(activity->lastUploadRemaining) / upRate);
  }
  progress.downloadPhase = activity->downloadPhase;
  progress.uploadPhase = activity->uploadPhase;
  return progress;
}

TransferActivity* SyncUIListenerController::FindActivity(const BaseTransfer* transfer) const {
  for (const std::unique_ptr<TransferActivity>& activity : activities_) {
    if (activity->transfer == transfer) return activity.get();
  }
  return nullptr;
}

void SyncUIListenerController::UpdateAllPaused() {
  AssertCoreLockHeld();
  SyncManager* manager = SyncManager::Instance();
  bool any = false;
  if (manager != nullptr) {
    for (const BaseTransfer* transfer : manager->GetAllTransfers()) {
      if (transfer->IsDeletePending()) continue;
      any = true;
      if (!transfer->IsPaused()) {
        allPaused_ = false;
        return;
      }
    }
  }
  allPaused_ = any ? true : IsCorePaused();
}

void SyncUIListenerController::TickActivity(TransferActivity& activity, bool moving) {
  activity.downloadPhase = 0;
  activity.uploadPhase = 0;
  int64_t down = 0;
  int64_t up = 0;
  bool active = false;
  if (moving) {
    if (const std::shared_ptr<const BaseTransfer::PeerList> peers = activity.transfer->GetPeers()) {
      for (const std::shared_ptr<SyncPeer>& peer : *peers) {
        if (peer == nullptr || !peer->IsOnline()) continue;
        const SyncPeer::Stats& stats = peer->GetStats();
        down += static_cast<int64_t>(stats.bytesToDownload);
        up += static_cast<int64_t>(stats.bytesToUpload);
        if (stats.bytesToDownload != 0 || stats.bytesToUpload != 0) active = true;
      }
    }
  }
  StepPhase(down, activity.lastDownloadRemaining, activity.downloadTotal, activity.downloadPhase);
  StepPhase(up, activity.lastUploadRemaining, activity.uploadTotal, activity.uploadPhase);
  BaseTransfer* transfer = activity.transfer;
  if (active && !activity.shown) {
    FanOut([transfer](SyncUIListener& listener) { listener.OnTransferActivityStarted(transfer); });
    activity.shown = true;
  } else if (!active && activity.shown) {
    FanOut([transfer](SyncUIListener& listener) { listener.OnTransferActivityStopped(transfer); });
    activity.shown = false;
  }
}

void SyncUIListenerController::OnSecondsTick(time_t) {
  SyncManager* manager = SyncManager::Instance();
  const bool moving = manager != nullptr && manager->IsSyncing() &&
                      manager->GetDownloadRate() + manager->GetUploadRate() != 0;
  bool pausedSoFar = activities_.empty() ? IsCorePaused() : true;
  for (size_t i = 0; i < activities_.size(); ++i) {
    TransferActivity& activity = *activities_[i];
    TickActivity(activity, moving);
    if (pausedSoFar) pausedSoFar = activity.transfer->IsPaused();
  }
  if (pausedSoFar && HasRunningTransfer()) pausedSoFar = false;
  allPaused_ = pausedSoFar;
}

void SyncUIListenerController::OnTransferJobRegistered(BaseTransfer* transfer) {
  if (transfer != nullptr && !transfer->IsDeletePending() && FindActivity(transfer) == nullptr) {
    auto activity = std::make_unique<TransferActivity>();
    activity->transfer = transfer;
    activities_.push_back(std::move(activity));
  }
  UpdateAllPaused();
}

void SyncUIListenerController::OnSyncFolderDestroyed(BaseTransfer* folder) {
  const auto found = std::find_if(activities_.begin(), activities_.end(),
                                  [folder](const std::unique_ptr<TransferActivity>& activity) {
                                    return activity->transfer == folder;
                                  });
  if (found != activities_.end()) {
    activities_.erase(found);
    return;
  }
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !manager->IsStopping()) UpdateAllPaused();
}

void SyncUIListenerController::OnSettingChanged(const ChangedSetting& key,
                                                const std::string& oldValue,
                                                const std::string& newValue) {
  FanOut([&](SyncUIListener& listener) { listener.OnSettingChanged(key, oldValue, newValue); });
}

void SyncUIListenerController::OnUiListChanged(int kind) {
  FanOut([kind](SyncUIListener& listener) { listener.OnUiListChanged(kind); });
}

void SyncUIListenerController::OnShowNotification(
    const std::shared_ptr<SyncNotification>& notification) {
  if (notifications_ == nullptr) return;
  FanOut([&](SyncUIListener& listener) { listener.OnShowNotification(notification); });
}

void SyncUIListenerController::OnReserved107(uintptr_t first, uintptr_t second) {
  FanOut([first, second](SyncUIListener& listener) { listener.OnReserved107(first, second); });
}
