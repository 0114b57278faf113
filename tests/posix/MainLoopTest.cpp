#include "posix/MainLoop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "api/ListenerList.h"
#include "core/AgentSignals.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/MainLoopCommand.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "gui/desktop/AutoUpdater.h"
#include "support/LogCapture.h"
#include "torrent/TorrentSession.h"
#include "util/BuildIdentity.h"
#include "util/CallbackEvent.h"
#include "util/ExitStatus.h"
#include "util/TimeBase.h"

namespace {

// The queue and the signal flags live for the whole process, as in the
// agent: each test that runs the loop leaves it empty.

TEST(MainLoop, AQuitFromAnotherThreadEndsTheLoopOnceDestroysTheCoreAndGivesItsCode) {
  // In a process of its own: an earlier test of this one may have made the
  // queue, and a quit posted to it would end the loop below at once.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(PostMainLoopMessage(kMsgCommand, kCmdQuit, nullptr) ? 1 : 0),
              testing::ExitedWithCode(0), "")
      << "no queue yet";
  CreateMainLoopQueue();
  SyncManager::Create();
  std::thread quitter([] {
    PostQuitCommand(7, "", 0);
    // Found with the shutting-down flag set: no second end of the loop.
    PostMainLoopCommand(kCmdQuit, nullptr);
    PostMainLoopMessage(kMsgQuitRequest, 0, nullptr);
  });
  EXPECT_EQ(RunMainLoop("2449", "4.1.1.2449"), 7);
  quitter.join();
  EXPECT_EQ(SyncManager::Instance(), nullptr);
  EXPECT_FALSE(IsShuttingDown());
  SetExitStatus(0, "", 0);
}

TEST(MainLoop, APostedCallbackEventRunsOnTheLoopWhichThenFreesIt) {
  CreateMainLoopQueue();
  SyncManager::Create();
  struct Seen {
    uint64_t argument = 0;
  } seen;
  auto* event = new CallbackEvent(
      [](void* context, uint64_t argument) { static_cast<Seen*>(context)->argument = argument; },
      &seen);
  // Owned by the loop once posted: the sanitizer's leak check sees the free.
  ASSERT_TRUE(event->Post(42));
  PostMainLoopCommand(kCmdQuit, nullptr);
  EXPECT_EQ(RunMainLoop("2449", "4.1.1.2449"), 0);
  EXPECT_EQ(seen.argument, 42u);
}

TEST(MainLoop, TheFirstTickIsSkippedAndTheVersionCheckIsConsideredEveryThirtiethTick) {
  MainLoopState state;
  MainLoopTick(state);
  EXPECT_FALSE(state.skipNextTick);
  EXPECT_EQ(state.tickCounter, 0);
  for (int tick = 1; tick < 30; ++tick) MainLoopTick(state);
  EXPECT_EQ(state.tickCounter, 29);
  MainLoopTick(state);
  EXPECT_EQ(state.tickCounter, 0);
}

TEST(MainLoop, ATickDoesNothingInsideATickOrOnceTheSessionShutsDown) {
  MainLoopState state;
  state.skipNextTick = false;
  state.inTick = true;
  MainLoopTick(state);
  EXPECT_EQ(state.tickCounter, 0);

  state.inTick = false;
  TorrentSession::SetShuttingDown(true);
  MainLoopTick(state);
  EXPECT_EQ(state.tickCounter, 0);
  TorrentSession::SetShuttingDown(false);
  MainLoopTick(state);
  EXPECT_EQ(state.tickCounter, 1);
}

TEST(MainLoop, TheVersionCheckIsDueADayAfterTheLastOrFiveMinutesAfterAFailedStart) {
  constexpr int64_t kDay = 86400;
  constexpr int64_t kNow = 1700000000;
  const struct {
    bool checksOn;
    bool coreStarted;
    bool lastStartFailed;
    int64_t lastCheck;
    int64_t now;
    bool due;
  } kCases[] = {
      // The first check: never checked before, at a wall-clock time.
      {true, true, false, 0, kNow, true},
      {false, true, false, 0, kNow, false},
      {true, false, false, 0, kNow, false},
      {true, true, false, 1000, 1000 + kDay, false},  // strictly later only
      {true, true, false, 1000, 1000 + kDay + 1, true},
      {true, true, true, 1000, 1000 + 300, false},
      {true, true, true, 1000, 1000 + 301, true},
  };
  for (const auto& check : kCases) {
    SCOPED_TRACE(testing::Message() << check.checksOn << check.coreStarted << check.lastStartFailed
                                    << " " << check.now);
    MainLoopState state;
    state.lastStartFailed = check.lastStartFailed;
    state.lastCheckTime = check.lastCheck;
    for (int tick = 1; tick < 30; ++tick) {
      EXPECT_FALSE(AdvanceUpdateCheckCounter(state, check.checksOn, check.coreStarted, check.now));
    }
    EXPECT_EQ(AdvanceUpdateCheckCounter(state, check.checksOn, check.coreStarted, check.now),
              check.due);
    EXPECT_EQ(state.tickCounter, 0);
  }
}

TEST(MainLoop, AVersionCheckThatStartsRecordsItsTime) {
  CoreClock::wallTime.store(5000);
  MainLoopState state;
  state.lastCheckTime = 1000;
  // Without a core manager the check completes at once, with no update.
  EXPECT_TRUE(StartUpdateCheck(state, kUpdateCheckPeriodic));
  EXPECT_EQ(state.lastCheckTime, 5000);
  EXPECT_EQ(AutoUpdater::Instance().GetState(), UPDATE_DONE);
  EXPECT_EQ(AutoUpdater::Instance().GetNewVersion(), 0);
}

TEST(MainLoop, AShutdownSignalIsLoggedOnceAndEndsTheLoopOnce) {
  CreateMainLoopQueue();
  LogCapture log(0x80000000u);
  MainLoopState state;
  MainLoopTick(state);
  EXPECT_FALSE(log.Contains("Received shutdown request via signal"));

  OnShutdownSignal(SIGTERM);
  MainLoopTick(state);
  MainLoopTick(state);
  const std::vector<std::string> expected = {"Received shutdown request via signal 15"};
  EXPECT_EQ(log.Lines(), expected);
  // The quit waits in the queue; the loop takes it and ends with the default
  // code.
  EXPECT_EQ(RunMainLoop("2449", "4.1.1.2449"), 0);
  signal(SIGTERM, SIG_DFL);
}

// Writes a mark to standard error when the core manager goes.
class ShutdownMark final : public SyncCoreListener {
 public:
  void OnShutdown() override { fputs("core destroyed\n", stderr); }
};

TEST(MainLoop, TheQuitReasonFollowsTheCoreShutdownWithTheBuildTexts) {
  CreateMainLoopQueue();
  SyncManager::Create();
  ShutdownMark mark;
  {
    ScopedCoreLock coreLock;
    ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&mark, "ShutdownMark").Register());
  }
  PostQuitCommand(3, "Listening port must be specified", 0);
  testing::internal::CaptureStderr();
  const int status = RunMainLoop(BuildRevisionText(), BuildVersionText());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "core destroyed\n**** ERROR ****\n**** Listening port must be specified\n" +
                std::string(BuildRevisionText()) + "\n4.1.1.67174401\n");
  EXPECT_EQ(status, 3);
  SetExitStatus(0, "", 0);
}

TEST(MainLoop, RuntimeCountersAddOnlyTheSecondsNotYetAccounted) {
  CoreSettingsRecord& core = CoreSettings();
  core.rt.store(1000);
  core.runtime_since_born.store(5000);
  MainLoopState state;
  const struct {
    int64_t secondsSinceStart;
    int64_t rt;
    int32_t sinceBorn;
  } kSteps[] = {
      {100, 1100, 5100},
      {100, 1100, 5100},  // accounted already
      {150, 1150, 5150},
      {140, 1150, 5150},  // an earlier reading takes nothing away
  };
  for (const auto& step : kSteps) {
    UpdateRuntimeCounters(state, step.secondsSinceStart);
    EXPECT_EQ(core.rt.load(), step.rt) << step.secondsSinceStart;
    EXPECT_EQ(core.runtime_since_born.load(), step.sinceBorn) << step.secondsSinceStart;
  }
  EXPECT_EQ(core.v.load(), 0x04010001);

  core.runtime_since_born.store(std::numeric_limits<int32_t>::max() - 10);
  UpdateRuntimeCounters(state, 200);
  EXPECT_EQ(core.runtime_since_born.load(), std::numeric_limits<int32_t>::max());
}

TEST(MainLoop, ASavedRuntimeIsNotCountedAgainWhenTheLoopEnds) {
  CoreSettings().rt.store(0);
  CoreClock::seconds.store(946090000);
  SetStartTime(946090000 - 40);
  CreateMainLoopQueue();
  PostMainLoopCommand(kCmdSaveRuntime, nullptr);
  PostMainLoopCommand(kCmdQuit, nullptr);
  EXPECT_EQ(RunMainLoop("2449", "4.1.1.2449"), 0);
  EXPECT_EQ(CoreSettings().rt.load(), 40);
}

}  // namespace
