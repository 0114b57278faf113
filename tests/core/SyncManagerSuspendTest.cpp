/*
 * Exercises the stop sources, pause flags and rate limits of the manager on transfers that the
 * fixture registers. Stopping adds a source to a shared set, and the transfers start again when
 * the last source leaves it, by a call to Start or by a countdown that runs out. The tests move
 * time on by ticking the stop state themselves, so nothing here sleeps. Starting also asks for
 * each transfer whether the current network admits it. The rate limits come from the process-wide
 * settings, which their test puts back.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/SettingsRecords.h"
#include "core/TransferRegistryFixture.h"
#include "support/LogCapture.h"

namespace {

using SyncManagerSuspendTest = TransferRegistryFixture;

// Runs the countdowns directly on the state, one second a call, without the manager's own tick:
// after 59 calls a countdown of 60 has 1 left.
void Tick(SuspendState& state, int seconds) {
  for (int i = 0; i < seconds; ++i) state.SecondsTick();
}

TEST_F(SyncManagerSuspendTest, TransfersRestartOnlyWhenTheLastStopSourceIsGone) {
  TestTransfer* folder = AddFolder(1, 0);
  TestTransfer* job = AddJob(2, 0);
  LogCapture log(0x8000);
  manager_->Stop(SuspendState::kRestApi, 60);
  // A source given 0 seconds has no countdown here: it outlasts the sixty ticks below and leaves
  // only through Start.
  manager_->Stop(SuspendState::kNetworkChange, 0);
  EXPECT_TRUE(log.Contains("stop transfers 3"));
  EXPECT_TRUE(log.Contains("stop transfers 5"));
  EXPECT_EQ(folder->stops, 2) << "every call stops the transfers";
  EXPECT_TRUE(job->IsStopped());

  SuspendState& stopState = manager_->GetStopState();
  Tick(stopState, 59);
  EXPECT_EQ(stopState.GetSecondsLeft(SuspendState::kRestApi), 1);
  Tick(stopState, 1);
  // The line is written when the source with number 3 ends, although another source still keeps
  // the transfers stopped.
  EXPECT_TRUE(log.Contains("start transfers 3"));
  EXPECT_FALSE(stopState.IsSuspended(SuspendState::kRestApi)) << "the countdown ended it";
  EXPECT_EQ(folder->starts, 0) << "the network change still stops them";
  EXPECT_TRUE(folder->IsStopped());

  manager_->Start(SuspendState::kNetworkChange);
  EXPECT_TRUE(stopState.IsEmpty());
  EXPECT_FALSE(folder->IsStopped());
  EXPECT_FALSE(job->IsStopped());
}

TEST_F(SyncManagerSuspendTest, AStopSourceAddedAgainKeepsItsFirstCountdown) {
  SuspendState& stopState = manager_->GetStopState();
  manager_->Stop(SuspendState::kRestApi, 60);
  Tick(stopState, 30);
  // If the second call restarted the countdown, 31 seconds would be left after the next 29 ticks.
  // The first one goes on instead: 30 + 29 = 59 ticks leave one second, and the sixtieth ends it.
  manager_->Stop(SuspendState::kRestApi, 60);
  Tick(stopState, 29);
  EXPECT_TRUE(stopState.IsSuspended(SuspendState::kRestApi));
  Tick(stopState, 1);
  EXPECT_FALSE(stopState.IsSuspended(SuspendState::kRestApi));
}

TEST_F(SyncManagerSuspendTest, StartLeavesTransfersTheNetworkDoesNotAdmitStopped) {
  // The agent's network is a wired one (type 3) without a name.
  const struct {
    int32_t minAllowedInterface;
    const char* ssid;
    bool started;
  } kCases[] = {{3, nullptr, true}, {4, nullptr, false}, {4, "office", false}, {4, "", true}};
  uint64_t id = 1;
  for (const auto& c : kCases) {
    TestTransfer* folder = AddFolder(id, 0);
    folder->minAllowedInterface = c.minAllowedInterface;
    if (c.ssid != nullptr) folder->allowedSsids.insert(c.ssid);
    manager_->Stop(SuspendState::kNetworkChange, 0);
    // Created after the stop and anew in each round, so it holds only what this Start writes.
    LogCapture log(0x8000);
    manager_->Start(SuspendState::kNetworkChange);
    EXPECT_EQ(!folder->IsStopped(), c.started) << id;
    const std::string line = "Start transfers: transfer " + std::to_string(id) +
                             " is not allowed in current network (type:3 ssid:)";
    EXPECT_EQ(log.Contains(line), !c.started) << id;
    // Lets the removal take effect at once, so the next row runs with its own folder alone.
    folder->removable = true;
    manager_->RemoveTransfer(folder, false);
    ++id;
  }
}

TEST_F(SyncManagerSuspendTest, ScheduleSwitchesReachEveryTransferNotBeingDeleted) {
  TestTransfer* folder = AddFolder(1, 0);
  TestTransfer* deleting = AddFolder(2, 0);
  deleting->SetDeletePending(true);
  manager_->SetUploadPaused(true);
  manager_->SetDownloadPaused(true);
  EXPECT_TRUE(folder->folderState->IsUploadPaused());
  EXPECT_TRUE(folder->folderState->IsDownloadPaused());
  EXPECT_FALSE(deleting->folderState->IsUploadPaused());
  manager_->SetUploadPaused(false);
  EXPECT_FALSE(folder->folderState->IsUploadPaused());
  EXPECT_TRUE(folder->folderState->IsDownloadPaused());
}

TEST_F(SyncManagerSuspendTest, EffectiveLimits) {
  // The settings are global to the process; both rates are stored back at the end so that later
  // tests find them unchanged.
  const int32_t savedUp = CoreSettings().max_ul_rate.load();
  const int32_t savedDown = CoreSettings().max_dl_rate.load();
  const struct {
    int32_t rate;
    bool pauseSource;
    bool schedulePaused;
    // A rate of 0 means no limit and is reported as -1, while a pause from either side is reported
    // as 0: 250 stays 250 until a pause source or the schedule flag turns it into 0.
    int64_t limit;
  } kCases[] = {
      {0, false, false, -1}, {250, false, false, 250}, {250, true, false, 0},
      {250, false, true, 0}, {0, true, false, 0},
  };
  for (const auto& c : kCases) {
    CoreSettings().max_ul_rate.store(c.rate);
    CoreSettings().max_dl_rate.store(c.rate);
    if (c.pauseSource) manager_->GetPauseState().Add(SuspendState::kSchedule, 0, nullptr);
    manager_->SetUploadPaused(c.schedulePaused);
    manager_->SetDownloadPaused(c.schedulePaused);
    EXPECT_EQ(manager_->GetEffectiveUploadLimit(), c.limit) << c.rate;
    EXPECT_EQ(manager_->GetEffectiveDownloadLimit(), c.limit) << c.rate;
    manager_->GetPauseState().Remove(SuspendState::kSchedule);
  }
  CoreSettings().max_ul_rate.store(savedUp);
  CoreSettings().max_dl_rate.store(savedDown);
}

}  // namespace
