#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "api/Listener.h"
#include "api/SyncCoreListener.h"

class BaseTransfer;
class SyncNotification;
class SyncUserNotifications;

// A core listener that a user interface registers: the core events, plus the
// events only a user interface wants (a transfer starting and stopping to
// exchange data, a notification to show). Registered through
// SyncUIListenerController, which also makes it an ordinary core listener.
class SyncUIListener : public SyncCoreListener {
 public:
  virtual ~SyncUIListener() = default;
  virtual void OnTransferActivityStarted(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferActivityStopped(BaseTransfer* /*transfer*/) {}
  virtual void OnShowNotification(const std::shared_ptr<SyncNotification>& /*notification*/) {}
  // Passed through unchanged; nothing in the agent raises it.
  virtual void OnReserved107(uintptr_t /*first*/, uintptr_t /*second*/) {}
};

// What the controller keeps of one transfer to derive the activity events:
// the phase of the current second per direction (0 idle, 1 started, 2 in
// progress, 3 finished), the outstanding bytes that arrived since the phase
// started, and the outstanding amounts seen at the previous tick.
struct TransferActivity {
  BaseTransfer* transfer = nullptr;
  bool shown = false;
  int32_t downloadPhase = 0;
  int32_t uploadPhase = 0;
  int64_t downloadTotal = 0;
  int64_t uploadTotal = 0;
  int64_t lastDownloadRemaining = 0;
  int64_t lastUploadRemaining = 0;
};

struct TransferProgress {
  int32_t downloadPercent = 100;
  int32_t uploadPercent = 100;
  int64_t downloadSecondsLeft = 0;
  int64_t uploadSecondsLeft = 0;
  int32_t downloadPhase = 0;
  int32_t uploadPhase = 0;
};

// The one list of UI listeners: registers each with the core, fans the
// UI-only events out to all of them in registration order, derives the
// activity events once a second and owns the user notifications while they
// are switched on. The controller itself is a core listener named
// "SyncUIListenerController".
//
// Threads: events arrive on the core thread or under the CoreLock; Add and
// RemoveListener take the CoreLock themselves. A UI listener must not add or
// remove UI listeners from inside a fan-out call.
class SyncUIListenerController : public SyncUIListener {
 public:
  // The process-wide controller, made at the first call (start-up, before
  // other threads use it) and kept until the process exits.
  static SyncUIListenerController* GetInstance();

  // Registers with the core. Tests make their own.
  SyncUIListenerController();
  ~SyncUIListenerController() override;
  SyncUIListenerController(const SyncUIListenerController&) = delete;
  SyncUIListenerController& operator=(const SyncUIListenerController&) = delete;

  // False for a null listener and for one already in the list (nothing
  // changes); else the core registration's result.
  bool AddListener(const Listener<SyncUIListener*>& handle);
  // Takes the listener out of the list and out of the core's lists (also
  // when it was never added); the core unregistration's result, false when
  // it was not in the list.
  bool RemoveListener(SyncUIListener* listener);

  void SetNotificationsEnabled(bool enabled);
  bool AreNotificationsEnabled() const { return notifications_ != nullptr; }
  bool IsAllPaused() const { return allPaused_; }
  // 100, 100, 0, 0, 0, 0 for a transfer without an activity record.
  TransferProgress GetTransferProgress(BaseTransfer* transfer) const;
  size_t GetListenerCount() const { return listeners_.size(); }

  void OnSecondsTick(time_t now) override;
  void OnPaused() override { allPaused_ = true; }
  void OnResumed() override { allPaused_ = false; }
  void OnTransferRemoved(BaseTransfer*) override { UpdateAllPaused(); }
  void OnTransferPaused(BaseTransfer*, bool) override { UpdateAllPaused(); }
  void OnTransferResumed(BaseTransfer*, bool) override { UpdateAllPaused(); }
  void OnTransferJobRegistered(BaseTransfer* transfer) override;
  void OnTransferJobRemoved(BaseTransfer*) override { UpdateAllPaused(); }
  void OnSyncFolderDestroyed(BaseTransfer* folder) override;
  void OnSettingChanged(const ChangedSetting& key, const std::string& oldValue,
                        const std::string& newValue) override;
  void OnUiListChanged(int kind) override;
  void OnShowNotification(const std::shared_ptr<SyncNotification>& notification) override;
  void OnReserved107(uintptr_t first, uintptr_t second) override;

 private:
  // Calls call on every UI listener, first registered first; the end is
  // read again after every call.
  template <typename Call>
  void FanOut(Call&& call);
  void UpdateAllPaused();
  TransferActivity* FindActivity(const BaseTransfer* transfer) const;
  void TickActivity(TransferActivity& activity, bool moving);

  std::unique_ptr<SyncUserNotifications> notifications_;
  std::vector<Listener<SyncUIListener*>> listeners_;
  std::vector<std::unique_ptr<TransferActivity>> activities_;
  bool allPaused_ = false;
};
