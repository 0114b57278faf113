#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/AgentTagsConditionError.h"
#include "core/CoreErrorFreeSpace.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/SettingsFilesError.h"
#include "orx/ManagedClient.h"
#include "support/CoreErrorRecorder.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"

namespace {

class CoreStateMonitorsTest : public testing::Test {
 protected:
  CoreStateMonitorsTest() {
    changes_ = state_.Connect([this](CoreState::Event) { ++events_; });
  }
  ~CoreStateMonitorsTest() override { state_.Disconnect(changes_); }

  // Lets the seconds pass one by one, each with its update.
  void Pass(int seconds) {
    for (int i = 0; i < seconds; ++i) {
      clock_.Advance(1);
      state_.Update();
    }
  }
  bool IsShown(SYNC_ERROR code) {
    for (const CoreErrorInfo& info : state_.GetErrors(false)) {
      if (info.code == code) return true;
    }
    return false;
  }
  bool IsRegistered(SYNC_ERROR code) { return state_.IsErrorActive(code, false); }
  std::string MessageOf(SYNC_ERROR code) {
    const std::shared_ptr<BaseCoreError> entry = state_.GetError(code);
    return entry ? entry->GetMessage() : "<none>";
  }

  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  CoreState state_;
  uint64_t changes_ = 0;
  int events_ = 0;
  CoreErrorRecorder activated_;
};

TEST_F(CoreStateMonitorsTest, NetworkLossIsShownAfterItsDelayAndGoesAtOnce) {
  state_.SetNetworkAvailable(false);
  Pass(4);
  EXPECT_FALSE(IsShown(SE_NO_NETWORK));
  Pass(1);
  EXPECT_TRUE(IsShown(SE_NO_NETWORK));
  EXPECT_EQ(activated_.codes, std::vector<SYNC_ERROR>{SE_NO_NETWORK}) << "the listeners are told";
  EXPECT_EQ(MessageOf(SE_NO_NETWORK), "No network connection");
  state_.SetNetworkAvailable(true);
  EXPECT_FALSE(IsRegistered(SE_NO_NETWORK));

  state_.SetNetworkAvailable(false);
  state_.Start();
  EXPECT_FALSE(IsRegistered(SE_NO_NETWORK)) << "the agent starts on a wired network";
}

// The console client drops from CONNECTED to CONNECTING at second 0 and is
// back at returnAt: a short drop is never shown.
TEST_F(CoreStateMonitorsTest, ConsoleConnectionLossIsShownOnlyWhenItLasts) {
  const struct {
    int returnAt;
    int firstShown;  // 0: never
    int lastShown;
  } kCases[] = {{3, 0, 0}, {5, 0, 0}, {7, 10, 11}, {9, 10, 13}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.returnAt);
    CoreState state;
    int events = 0;
    const uint64_t connection = state.Connect([&events](CoreState::Event) { ++events; });
    LogCapture log(0x8000);
    state.OnManagementConnectionStateChanged(ManagedClient::CONNECTING, "");
    int firstShown = 0;
    int lastShown = 0;
    for (int second = 1; second <= 20; ++second) {
      clock_.Advance(1);
      state.Update();
      if (!state.GetErrors(false).empty()) {
        if (firstShown == 0) firstShown = second;
        lastShown = second;
      }
      if (second == c.returnAt) {
        state.OnManagementConnectionStateChanged(ManagedClient::CONNECTED, "");
      }
    }
    EXPECT_EQ(firstShown, c.firstShown);
    EXPECT_EQ(lastShown, c.lastShown);
    EXPECT_FALSE(state.IsErrorActive(SE_NO_MANAGEMENT_SERVER_CONNECTION, false));
    EXPECT_EQ(events, c.firstShown == 0 ? 0 : 2);
    EXPECT_EQ(log.Contains("CoreState: removed error - code: 1000000000030"), c.firstShown != 0);
    state.Disconnect(connection);
  }
}

TEST_F(CoreStateMonitorsTest, AWrongFingerprintOutranksTheLostConnection) {
  state_.OnManagementConnectionStateChanged(ManagedClient::CONNECTING, "");
  state_.OnManagementConnectionError(SE_ENC_PEER_VERIFY_ERROR, "AB:CD");
  EXPECT_FALSE(IsRegistered(SE_NO_MANAGEMENT_SERVER_CONNECTION)) << "removed at once";
  EXPECT_EQ(MessageOf(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT),
            "Failed to connect to Management Console: wrong certificate fingerprint: AB:CD");
  const std::shared_ptr<BaseCoreError> fingerprint =
      state_.GetError(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT);
  EXPECT_EQ(fingerprint->GetPriority(), 64);
  EXPECT_EQ(fingerprint->delay, 5);

  for (int state : {ManagedClient::NOT_CONNECTED, ManagedClient::CONNECTING,
                    ManagedClient::DECLINED, ManagedClient::STOPPED}) {
    state_.OnManagementConnectionStateChanged(state, "");
  }
  EXPECT_FALSE(IsRegistered(SE_NO_MANAGEMENT_SERVER_CONNECTION));

  state_.OnManagementConnectionError(SE_ENC_TLS_ERROR, "handshake failed");
  EXPECT_FALSE(IsRegistered(SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT));
  EXPECT_EQ(MessageOf(SE_NO_MANAGEMENT_SERVER_CONNECTION),
            "No connection to Management Console: handshake failed");

  // No error: only the fingerprint entry would go.
  state_.OnManagementConnectionError(SE_NO_ERROR, "");
  EXPECT_TRUE(IsRegistered(SE_NO_MANAGEMENT_SERVER_CONNECTION));
}

TEST_F(CoreStateMonitorsTest, AConnectionErrorWithANewTextReplacesTheEntry) {
  state_.OnManagementConnectionStateChanged(ManagedClient::CONNECTING, "");
  EXPECT_EQ(state_.GetError(SE_NO_MANAGEMENT_SERVER_CONNECTION)->delay, 10);
  state_.OnManagementConnectionError(SE_ENC_TLS_ERROR, "timed out");
  const std::shared_ptr<BaseCoreError> first = state_.GetError(SE_NO_MANAGEMENT_SERVER_CONNECTION);
  EXPECT_EQ(first->GetMessage(), "No connection to Management Console: timed out");
  EXPECT_EQ(first->delay, 5);
  Pass(5);
  EXPECT_TRUE(IsShown(SE_NO_MANAGEMENT_SERVER_CONNECTION));

  state_.OnManagementConnectionStateChanged(ManagedClient::CONNECTED, "");
  state_.OnManagementConnectionError(SE_ENC_TLS_ERROR, "timed out");
  EXPECT_EQ(state_.GetError(SE_NO_MANAGEMENT_SERVER_CONNECTION), first) << "kept as it was";
  EXPECT_FALSE(first->expiring) << "the same error again cancels the removal";
  EXPECT_TRUE(IsShown(SE_NO_MANAGEMENT_SERVER_CONNECTION));

  state_.OnManagementConnectionError(SE_ENC_TLS_ERROR, "refused");
  EXPECT_EQ(MessageOf(SE_NO_MANAGEMENT_SERVER_CONNECTION),
            "No connection to Management Console: refused");
  EXPECT_FALSE(IsShown(SE_NO_MANAGEMENT_SERVER_CONNECTION)) << "pending again";
  Pass(5);
  EXPECT_TRUE(IsShown(SE_NO_MANAGEMENT_SERVER_CONNECTION));
}

TEST_F(CoreStateMonitorsTest, SettingsFilesEntryLastsUntilEveryFileIsWritten) {
  state_.SetSettingsFileStatus("other.dat", false, EIO);
  state_.SetSettingsFileStatus("sync.dat", true, 0);
  EXPECT_FALSE(IsRegistered(SE_SETTINGS_NO_ACCESS));

  state_.SetSettingsFileStatus("settings.dat", false, EACCES);
  state_.SetSettingsFileStatus("sync.dat", false, ENOSPC);
  const auto entry = CoreErrorCast<SettingsFilesError>(state_.GetError(SE_SETTINGS_NO_ACCESS));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetMessage(),
            "Can't load/save the settings file. Restart required. Permission denied(13)")
      << "the first failure's own error number";
  EXPECT_EQ(entry->Files(), (std::set<std::string>{"settings.dat", "sync.dat"}));
  Pass(5);
  EXPECT_TRUE(IsShown(SE_SETTINGS_NO_ACCESS));

  state_.SetSettingsFileStatus("settings.dat", true, 0);
  EXPECT_EQ(entry->Files(), std::set<std::string>{"sync.dat"});
  EXPECT_TRUE(IsShown(SE_SETTINGS_NO_ACCESS));
  state_.SetSettingsFileStatus("sync.dat", true, 0);
  EXPECT_FALSE(IsRegistered(SE_SETTINGS_NO_ACCESS)) << "removed at once";
}

TEST(CoreStateMonitors, SettingsFileStatusTakesTheCoreLockItself) {
  FakeMonotonicSeconds clock;
  CoreState state;
  std::thread([&state] { state.SetSettingsFileStatus("sync.dat", false, ENOSPC); }).join();
  ScopedCoreLock coreLock;
  const std::shared_ptr<BaseCoreError> entry = state.GetError(SE_SETTINGS_NO_ACCESS);
  ASSERT_TRUE(entry) << "added at once, not posted to a core thread";
  EXPECT_EQ(entry->GetMessage(),
            "Can't load/save the settings file. Restart required. No space left on device(28)");
}

TEST_F(CoreStateMonitorsTest, FreeSpaceEntryFollowsTheScope) {
  state_.SetFreeSpaceScope(0, "");
  EXPECT_FALSE(IsRegistered(SE_RUNNING_OUT_OF_FREE_SPACE));

  state_.SetFreeSpaceScope(2, "Disk with Agent's storage is almost full");
  const auto entry =
      CoreErrorCast<CoreErrorFreeSpace>(state_.GetError(SE_RUNNING_OUT_OF_FREE_SPACE));
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->GetScope(), 2);
  EXPECT_EQ(entry->delay, 5);
  state_.SetFreeSpaceScope(3, "another text");
  EXPECT_EQ(state_.GetError(SE_RUNNING_OUT_OF_FREE_SPACE), entry) << "one entry";
  EXPECT_EQ(entry->GetScope(), 3);
  EXPECT_EQ(entry->GetMessage(), "Disk with Agent's storage is almost full") << "text kept";

  state_.SetFreeSpaceScope(0, "");
  EXPECT_FALSE(IsRegistered(SE_RUNNING_OUT_OF_FREE_SPACE));
}

TEST_F(CoreStateMonitorsTest, AgentTagConditionsShareOneEntry) {
  state_.SetAgentTagsConditionError("pause_if", "");
  EXPECT_FALSE(IsRegistered(SE_SM_TAGS_CONDITION));

  state_.SetAgentTagsConditionError("pause_if", "tag 'site' is missing");
  state_.SetAgentTagsConditionError("other_if", "bad query");
  EXPECT_EQ(MessageOf(SE_SM_TAGS_CONDITION), "bad query\ntag 'site' is missing");
  Pass(5);
  EXPECT_TRUE(IsShown(SE_SM_TAGS_CONDITION));

  state_.SetAgentTagsConditionError("other_if", "");
  EXPECT_EQ(MessageOf(SE_SM_TAGS_CONDITION), "tag 'site' is missing");
  state_.SetAgentTagsConditionError("pause_if", "");
  EXPECT_TRUE(IsRegistered(SE_SM_TAGS_CONDITION)) << "until the next update";
  Pass(1);
  EXPECT_FALSE(IsRegistered(SE_SM_TAGS_CONDITION));
}

TEST_F(CoreStateMonitorsTest, StuckJobsEntryIsReplacedWhenTheListChanges) {
  state_.SetStuckJobs({"A", "B"});
  const std::shared_ptr<BaseCoreError> first = state_.GetError(SE_STUCK_JOBS_ACTIVITY_ERROR);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetMessage(), "Agent underperforms on a certain operation: \nA\nB");
  Pass(5);
  EXPECT_TRUE(IsShown(SE_STUCK_JOBS_ACTIVITY_ERROR));

  state_.SetStuckJobs({"A", "B"});
  EXPECT_EQ(state_.GetError(SE_STUCK_JOBS_ACTIVITY_ERROR), first);
  EXPECT_TRUE(IsShown(SE_STUCK_JOBS_ACTIVITY_ERROR));

  state_.SetStuckJobs({"A"});
  EXPECT_EQ(MessageOf(SE_STUCK_JOBS_ACTIVITY_ERROR),
            "Agent underperforms on a certain operation: \nA");
  EXPECT_FALSE(IsShown(SE_STUCK_JOBS_ACTIVITY_ERROR)) << "pending again";

  state_.SetStuckJobs({});
  EXPECT_FALSE(IsRegistered(SE_STUCK_JOBS_ACTIVITY_ERROR));
}

TEST_F(CoreStateMonitorsTest, LoadLogRaisesTheMemoryEntryAboveNinetyPercent) {
  LogCapture log(0x8000);
  state_.LogLoad(LoadFigures{1000, 950, 12, 3});
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "CoreState: Total memory: 1000, used by Sync: 950, percentage used: "
                             "95.00",
                             "CoreState: Cpu load: 12",
                             "CoreState: Process cpu load: 3",
                             "CoreState: added pending error - code: 1000000000015, message: \"The "
                             "system the Quorvex Marlund Agent is installed on doesn't have enough "
                             "memory to run efficiently. This may cause slower operations of the "
                             "Quorvex Marlund Agent\", delay: 5 sec",
                         }));
  EXPECT_TRUE(IsRegistered(SE_NOT_ENOUGH_MEMORY));

  log.Clear();
  for (const LoadFigures& unreadable : {LoadFigures{0, 950, 0, 0}, LoadFigures{1000, 0, 0, 0}}) {
    state_.LogLoad(unreadable);
  }
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(IsRegistered(SE_NOT_ENOUGH_MEMORY)) << "unmeasured memory changes nothing";

  state_.LogLoad(LoadFigures{1000, 900, 0, 0});
  EXPECT_FALSE(IsRegistered(SE_NOT_ENOUGH_MEMORY)) << "90 % is not above the limit";
}

TEST_F(CoreStateMonitorsTest, SecondsTickLogsTheLoadAtOnceThenEveryFiveMinutes) {
  LogCapture log(0x8000);
  const auto loadLogs = [&log] {
    size_t count = 0;
    for (const std::string& line : log.Lines()) count += line.starts_with("CoreState: Cpu load");
    return count;
  };
  state_.AddError(BaseCoreError::kWarning, SE_NO_NETWORK, "", 0, 0);
  state_.SecondsTick();
  EXPECT_EQ(loadLogs(), 1u);
  EXPECT_TRUE(IsShown(SE_NO_NETWORK)) << "the tick updates the registry";
  for (int second = 1; second < 300; ++second) {
    clock_.Advance(1);
    state_.SecondsTick();
  }
  EXPECT_EQ(loadLogs(), 1u);
  clock_.Advance(1);
  state_.SecondsTick();
  EXPECT_EQ(loadLogs(), 2u);
}

}  // namespace
