/*
 * Checks how BaseTransfer keeps its listeners and delivers events to them: a list changed in the
 * middle of a pass, additions that repeat a listener or hold none, and an event that depends on
 * the transfer's state. Each TransferEventRecorder notes the callbacks it gets by name, so a test
 * calls the transfer and compares the recorded names in order.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "support/TransferEventRecorder.h"
#include "transfer/BaseTransfer.h"

namespace {

using Events = std::vector<std::string>;

TEST(BaseTransferEventsTest, AListenerThatRemovesItselfDuringAPassIsNotCalledAgain) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  TransferEventRecorder leaving;
  TransferEventRecorder staying;
  TransferEventRecorder late;
  // Runs inside the first Pause's pass, so the list changes while it is being walked.
  leaving.onPaused = [&] {
    EXPECT_TRUE(transfer.RemoveListener(&leaving));
    // Added during the pass: heard from the next pass on.
    EXPECT_TRUE(transfer.AddListener({&late, "late"}));
  };
  ASSERT_TRUE(transfer.AddListener({&leaving, "leaving"}));
  ASSERT_TRUE(transfer.AddListener({&staying, "staying"}));

  transfer.Pause(FolderState::kPausedByUser, "first");
  transfer.Unpause(FolderState::kPausedByUser, "first");
  transfer.Pause(FolderState::kPausedByUser, "second");

  // Three passes ran: leaving heard the first, staying all three, late the second and third.
  EXPECT_EQ(leaving.events, Events{"OnTransferPaused"});
  EXPECT_EQ(staying.events, (Events{"OnTransferPaused", "OnTransferResumed", "OnTransferPaused"}));
  EXPECT_EQ(late.events, (Events{"OnTransferResumed", "OnTransferPaused"}));
  EXPECT_FALSE(transfer.GetListeners().Contains(&leaving));
  EXPECT_EQ(transfer.GetListeners().GetDepth(), 0);
}

TEST(BaseTransferEventsTest, AddListenersTakesOnlyListenersNotYetPresent) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  TransferEventRecorder first;
  TransferEventRecorder second;
  ASSERT_TRUE(transfer.AddListener({&first, "first"}));
  // The pointer decides, not the name: "first again" repeats &first and is dropped, the null entry
  // is skipped, and &second is added.
  transfer.AddListeners({{&first, "first again"}, {nullptr, "none"}, {&second, "second"}});
  transfer.AddListeners({{&second, "second again"}});

  const auto& entries = transfer.GetListeners().GetEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].GetName(), "first");
  EXPECT_EQ(entries[1].GetName(), "second");
  EXPECT_FALSE(transfer.AddListener({&second, "second"}));

  // Each listener hears an event once.
  auto peer = std::make_shared<SyncPeer>(PeerID());
  transfer.FirePeerConnected(peer);
  EXPECT_EQ(first.events, Events{"OnPeerConnected"});
  EXPECT_EQ(second.events, Events{"OnPeerConnected"});
}

TEST(BaseTransferEventsTest, AFailoverIsToldOnlyWhileAFilesControllerExists) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  TransferEventRecorder recorder;
  ASSERT_TRUE(transfer.AddListener({&recorder, "recorder"}));
  transfer.FireHighAvailabilityFailover();
  EXPECT_TRUE(recorder.events.empty());

  // Setting the pointer is enough here; OnFilesControllerInitialized is not called.
  transfer.filesController = std::make_shared<SyncFilesController>();
  transfer.FireHighAvailabilityFailover();
  transfer.filesController.reset();
  // The single entry comes from the second call: the earlier failover was dropped, not held until
  // a controller appeared.
  EXPECT_EQ(recorder.events, Events{"OnHighAvailabilityFailover"});
}

}  // namespace
