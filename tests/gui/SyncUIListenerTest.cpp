/*
 * Drives a SyncUIListenerController by hand and checks both what it passes on to a recording
 * listener and what it answers when asked. The tests change pause state, peers or byte counters
 * and then call its callbacks directly, chiefly OnSecondsTick, so a tick comes exactly where a
 * test places it. The fixture gives each test one SyncManager, used under the core lock, and a way
 * to register folders with it. Controllers and listeners are locals of the test body, so they are
 * gone before the fixture empties and destroys the manager.
 */
#include "gui/SyncUIListener.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/SyncNotification.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/StorageFolder.h"
#include "support/UITestTransfer.h"

namespace {

// Keeps the calls in their order of arrival. The transfer pointers are not owned and serve for
// comparison; the shared pointers keep a notification alive, so a test can check that the very
// same object arrived.
class RecordingUIListener : public SyncUIListener {
 public:
  void OnTransferActivityStarted(BaseTransfer* transfer) override { started.push_back(transfer); }
  void OnTransferActivityStopped(BaseTransfer* transfer) override { stopped.push_back(transfer); }
  void OnShowNotification(const std::shared_ptr<SyncNotification>& notification) override {
    shown.push_back(notification);
  }
  std::vector<BaseTransfer*> started;
  std::vector<BaseTransfer*> stopped;
  std::vector<std::shared_ptr<SyncNotification>> shown;
};

bool InCoreList(SyncCoreListener* listener) {
  return ListenerList<SyncCoreListener*>::Core().Contains(listener);
}

// manager_ is declared last, so SyncManager::Create runs with the storage folder, the fake clock
// and the core lock already in place. The destructor body runs before those members go, so
// teardown still holds the lock.
class SyncUIListenerTest : public ::testing::Test {
 protected:
  SyncUIListenerTest() : manager_(SyncManager::Create()) {}
  ~SyncUIListenerTest() override {
    // The list is read again on each pass because RemoveTransfer changes it. The cast relies on
    // tests adding folders through AddFolder alone, and the transfer is not touched once it is
    // removed.
    while (!manager_->GetAllTransfers().empty()) {
      auto* transfer = static_cast<UITestTransfer*>(manager_->GetAllTransfers().front());
      transfer->DropPeers();
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  // Registration tells the core listeners, the controller among them.
  UITestTransfer* AddFolder(uint64_t id, bool deletePending = false) {
    auto* folder = new UITestTransfer(BaseTransfer::kSyncFolder, id, 0);
    folder->folderPath = "/data/f" + std::to_string(id);
    // Path and flag are set before registration, so a core listener told of the new folder already
    // sees its final state.
    folder->SetDeletePending(deletePending);
    manager_->RegisterSyncFolder(folder);
    return folder;
  }

  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
};

TEST_F(SyncUIListenerTest, OneHandleAndOneCoreRegistrationPerListener) {
  SyncUIListenerController controller;
  EXPECT_TRUE(InCoreList(&controller));
  RecordingUIListener listener;
  // Of the three calls, the first is accepted, the repeated pointer and the null are refused, and
  // the count stays at 1.
  EXPECT_TRUE(controller.AddListener(Listener<SyncUIListener*>(&listener, "recorder")));
  EXPECT_FALSE(controller.AddListener(Listener<SyncUIListener*>(&listener, "recorder")));
  EXPECT_FALSE(controller.AddListener(Listener<SyncUIListener*>(nullptr, "none")));
  EXPECT_EQ(controller.GetListenerCount(), 1u);
  EXPECT_TRUE(InCoreList(&listener));
  EXPECT_TRUE(controller.RemoveListener(&listener));
  EXPECT_FALSE(InCoreList(&listener));

  // Never added, yet registered with the core: taken out there, and false.
  RecordingUIListener stray;
  // Asserted, because the last check would hold for no reason if the stray had never entered the
  // core list.
  ASSERT_TRUE((Listener<SyncCoreListener*>(&stray, "stray").Register()));
  EXPECT_FALSE(controller.RemoveListener(&stray));
  EXPECT_FALSE(InCoreList(&stray));
}

TEST_F(SyncUIListenerTest, AllPausedWithoutTransfersFollowsTheCore) {
  SyncUIListenerController controller;
  controller.OnSecondsTick(0);
  EXPECT_FALSE(controller.IsAllPaused());
  manager_->Pause(SuspendState::kUser, 0);
  controller.OnSecondsTick(0);
  EXPECT_TRUE(controller.IsAllPaused());
  manager_->Resume(SuspendState::kUser);
  controller.OnSecondsTick(0);
  EXPECT_FALSE(controller.IsAllPaused());
  // Told directly, whatever the reason.
  controller.OnPaused();
  // The manager itself is still resumed and no tick has run since, so this answer comes from the
  // direct call.
  EXPECT_TRUE(controller.IsAllPaused());
  controller.OnResumed();
  EXPECT_FALSE(controller.IsAllPaused());
}

TEST_F(SyncUIListenerTest, OneSecondOfOutstandingDataStartsAndStopsOneActivity) {
  SyncUIListenerController controller;
  RecordingUIListener listener;
  controller.AddListener(Listener<SyncUIListener*>(&listener, "recorder"));
  UITestTransfer* folder = AddFolder(1);
  UITestTransfer* pending = AddFolder(2, true);

  // No tick has run yet, so these are the values for a transfer without recorded progress: 100
  // percent, no time left, phase 0.
  const TransferProgress none = controller.GetTransferProgress(pending);
  EXPECT_EQ(
      std::vector<int64_t>({none.downloadPercent, none.uploadPercent, none.downloadSecondsLeft,
                            none.uploadSecondsLeft, none.downloadPhase, none.uploadPhase}),
      std::vector<int64_t>({100, 100, 0, 0, 0, 0}));

  std::shared_ptr<SyncPeer> peer = folder->AddPeer('a', "nas", true);
  // The folder pending deletion gets outstanding bytes too, so its absence from the started list
  // shows that it is passed over, not that it was idle.
  pending->AddPeer('b', "other", true)->GetStats().bytesToDownload = 5000;
  peer->GetStats().bytesToDownload = 4000;
  folder->stats.downloadRate = 1000;
  folder->downRate = 1000;
  manager_->UpdateTransferTotals();
  ASSERT_TRUE(manager_->IsSyncing());
  controller.OnSecondsTick(0);
  EXPECT_EQ(listener.started, std::vector<BaseTransfer*>({folder}));
  TransferProgress progress = controller.GetTransferProgress(folder);
  EXPECT_EQ(progress.downloadPhase, 1);
  EXPECT_EQ(progress.downloadPercent, 0);
  // 4000 bytes outstanding at a rate of 1000 give 4 seconds.
  EXPECT_EQ(progress.downloadSecondsLeft, 4);
  EXPECT_EQ(progress.uploadPhase, 0);

  // With nothing outstanding, the next tick moves the phase from 1 to 3 and reports one stop.
  // Phase 3 lasts for a single tick: the one after returns to 0 without a second stop.
  peer->GetStats().bytesToDownload = 0;
  controller.OnSecondsTick(0);
  EXPECT_EQ(listener.started.size(), 1u);
  EXPECT_EQ(listener.stopped, std::vector<BaseTransfer*>({folder}));
  progress = controller.GetTransferProgress(folder);
  EXPECT_EQ(progress.downloadPhase, 3);
  EXPECT_EQ(progress.downloadPercent, 100);
  controller.OnSecondsTick(0);
  EXPECT_EQ(controller.GetTransferProgress(folder).downloadPhase, 0);
  EXPECT_EQ(listener.stopped.size(), 1u);

  // Just the controller is told. The folder object lives on until teardown, so its pointer can
  // still be used for the lookup.
  controller.OnSyncFolderDestroyed(folder);
  EXPECT_EQ(controller.GetTransferProgress(folder).downloadPhase, 0);
  // The listener is declared after the controller and so destroyed before it; removing it here
  // keeps the controller from holding a dangling pointer.
  controller.RemoveListener(&listener);
}

TEST_F(SyncUIListenerTest, NotificationsReachListenersOnlyWhileSwitchedOn) {
  SyncUIListenerController controller;
  RecordingUIListener listener;
  controller.AddListener(Listener<SyncUIListener*>(&listener, "recorder"));
  auto notification = std::make_shared<SyncNotificationDoNothing>("Info", "t", "m", 0);
  controller.OnShowNotification(notification);
  EXPECT_TRUE(listener.shown.empty());

  // Switching on adds a listener of the controller's own, which raises the count from 1 to 2;
  // switching off takes it away again.
  controller.SetNotificationsEnabled(true);
  EXPECT_TRUE(controller.AreNotificationsEnabled());
  EXPECT_EQ(controller.GetListenerCount(), 2u) << "the producer registered itself";
  controller.OnShowNotification(notification);
  ASSERT_EQ(listener.shown.size(), 1u);
  EXPECT_EQ(listener.shown[0], notification);

  controller.SetNotificationsEnabled(false);
  EXPECT_FALSE(controller.AreNotificationsEnabled());
  EXPECT_EQ(controller.GetListenerCount(), 1u);
  controller.OnShowNotification(notification);
  EXPECT_EQ(listener.shown.size(), 1u);
  controller.RemoveListener(&listener);
}

}  // namespace
