/*
 * Tests the manager as a whole: its creation and end, crash signals, pausing, agent tags, the
 * debug log switch, the device name, listeners and the bind port check. The main fixture creates
 * the one manager and registers a recorder behind the core's own listeners, so a test can compare
 * the exact sequence of events a call sends out. Transfers are mostly locals of the tests, put
 * into the registry as bare pointers through the test peer, and the fixture empties the registry
 * before it destroys the manager. Many tests repeat a call with equal values, because a change is
 * announced only when something differs.
 */
#include "core/SyncManager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManagerTestPeer.h"
#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "logging/LogGlobal.h"
#include "net/util/SockAddr.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/posix/SystemResources.h"

namespace {

// Records the core events these tests look at, in order.
class EventRecorder final : public SyncCoreListener {
 public:
  void OnPaused() override { events.push_back("paused"); }
  void OnResumed() override { events.push_back("resumed"); }
  void OnShutdown() override { events.push_back("shutdown"); }
  void OnDebugLogEnabledChanged(bool enabled) override {
    events.push_back(enabled ? "debug on" : "debug off");
  }
  void OnDeviceNameChanged(const std::string& oldName, const std::string& newName) override {
    events.push_back("device '" + oldName + "' -> '" + newName + "'");
  }
  void OnAgentTagsChanged(const AgentTags& tags) override {
    events.push_back("tags " + tags.ToJsonText());
  }
  std::vector<std::string> events;
};

// A sync folder that counts how often it is told about new tags. The override replaces the base
// class's reaction, so tags never pause such a folder; the pause_if test uses a plain BaseTransfer
// for that reason.
class CountingTransfer final : public BaseTransfer {
 public:
  explicit CountingTransfer(bool deletePending) : BaseTransfer(kSyncFolder) {
    deletePending_ = deletePending;
  }
  void OnAgentTagsChanged(const AgentTags&) override { ++tagChecks; }
  int tagChecks = 0;
};

class SyncManagerTest : public testing::Test {
 protected:
  // The manager is created before the recorder registers, which puts the recorder behind the
  // entries that Create adds.
  SyncManagerTest() : manager_(*SyncManager::Create()) {
    CoreClock::Update();
    EXPECT_TRUE(ListenerList<SyncCoreListener*>::Entry(&recorder_, "EventRecorder").Register());
  }
  // The transfers in the registry were locals of the test body and are gone by now, so their
  // pointers are dropped before Destroy can follow them. Instance is null when a test has already
  // destroyed the manager. The recorder is a member and still alive while Destroy notifies the
  // listeners.
  ~SyncManagerTest() override {
    if (SyncManager* manager = SyncManager::Instance()) {
      SyncManagerTestPeer::ClearTransfers(*manager);
    }
    SyncManager::Destroy();
  }

  // Valid only until Destroy; a test that destroys the manager itself must not use it afterwards.
  SyncManager& manager_;
  EventRecorder recorder_;
};

TEST_F(SyncManagerTest,
       CreateRegistersTheManagerFirstAndDestroyTellsTheListenersAndEmptiesTheList) {
  EXPECT_EQ(SyncManager::Instance(), &manager_);
  ASSERT_NE(manager_.GetRunContext(), nullptr);
  EXPECT_NE(manager_.GetRunContext()->settings, nullptr);
  const std::vector<ListenerList<SyncCoreListener*>::Entry>& entries =
      ListenerList<SyncCoreListener*>::Core().GetEntries();
  // Three entries come from Create, and the recorder of the fixture is the fourth.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Get(), &manager_);
  EXPECT_EQ(entries[0].GetName(), "SyncManager");
  EXPECT_EQ(entries[1].GetName(), "CoreState");
  EXPECT_EQ(entries[2].Get(), manager_.GetSystemResources());
  EXPECT_EQ(entries[2].GetName(), "SystemResources");

  SyncManager::Destroy();
  // The recorder hears the shutdown once, before the list that holds it is emptied.
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"shutdown"});
  EXPECT_EQ(SyncManager::Instance(), nullptr);
  EXPECT_TRUE(ListenerList<SyncCoreListener*>::Core().GetEntries().empty());
  // Without a manager the call has nothing to do and must still return normally; the fixture
  // relies on this too.
  SyncManager::Destroy();
}

TEST(SyncManagerDeathTest, ASecondCreateIsFatal) {
  // In this style the child process runs the test binary again from the start instead of going on
  // from a fork, which matters when the parent may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The empty pattern accepts any output, so what counts is that the process dies.
  EXPECT_DEATH(
      {
        SyncManager::Create();
        SyncManager::Create();
      },
      "");
}

// The crash handler re-raises: the process ends by the signal itself, with
// what was logged before the fault written out. The default action is set
// first, as a sanitizer's own handler would otherwise take the signal.
TEST(SyncManagerDeathTest, ACrashSignalEndsTheProcessByThatSignalAfterTheLogIsWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // KilledBySignal accepts only a death by the signal; a handler that ended the process with an
  // exit code would fail the test.
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);
        LogStartEarly();
        SyncManager::Create();
        LogAlways("last words before the fault");
        raise(SIGSEGV);
      },
      testing::KilledBySignal(SIGSEGV), "last words before the fault");
}

// Runs inside a signal handler, so it keeps to write and _exit, which are allowed there, and
// avoids stdio and exit. The length leaves out the terminating zero. Exit code 3 tells this ending
// from a death by the signal.
void SayAndEnd(int) {
  static const char kSaid[] = "the handler installed before ran\n";
  [[maybe_unused]] const ssize_t written = write(STDERR_FILENO, kSaid, sizeof(kSaid) - 1);
  _exit(3);
}

// A handler that was there before the manager (a sanitizer's, which says
// where the fault was) still gets the signal, after the log is written.
TEST(SyncManagerDeathTest, ACrashSignalReachesTheHandlerInstalledBeforeAfterTheLog) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern fixes the order as well: the log line has to come first, and the group between the
  // two texts lets the match run across line ends.
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SayAndEnd);
        LogStartEarly();
        SyncManager::Create();
        LogAlways("last words before the fault");
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(3),
      "last words before the fault(.|\n)*the handler installed before ran");
}

// One call and what must hold after it. The events are those of this step alone, and
// transfersPaused is the state of the ordinary folder, not of the one waiting for deletion.
struct PauseStep {
  bool pause;
  SuspendState::Source source;
  std::vector<std::string> events;
  bool transfersPaused;
};

// A sequence of steps run on a fresh manager. The name becomes part of the test's name, so it must
// be unique in the table and made of characters GoogleTest accepts there.
struct PauseCase {
  const char* name;
  std::vector<PauseStep> steps;
};

class SyncManagerPauseTest : public SyncManagerTest,
                             public testing::WithParamInterface<PauseCase> {};

TEST_P(SyncManagerPauseTest, EventsAndTransfersFollowTheFirstAndTheLastSource) {
  CountingTransfer folder(false);
  CountingTransfer deleting(true);
  SyncManagerTestPeer::AddTransfer(manager_, &folder);
  SyncManagerTestPeer::AddTransfer(manager_, &deleting);
  // Paused on its own: the core never pauses a folder waiting for deletion,
  // but its resume reaches it.
  deleting.Pause(1, "");
  // Set by the first "resumed" event and never reset, since that is when the folder waiting for
  // deletion loses the pause it was given by hand. In the first case it stays paused through four
  // steps and is released by the fifth.
  bool resumed = false;
  for (const PauseStep& step : GetParam().steps) {
    // The recorder collects over the whole test, so it is emptied to compare one step at a time.
    recorder_.events.clear();
    if (step.pause) {
      manager_.Pause(step.source, 0);
    } else {
      manager_.Resume(step.source);
    }
    EXPECT_EQ(recorder_.events, step.events) << (step.pause ? "pause " : "resume ") << step.source;
    EXPECT_EQ(folder.IsPaused(), step.transfersPaused);
    resumed = resumed || (!step.events.empty() && step.events[0] == "resumed");
    EXPECT_EQ(deleting.IsPaused(), !resumed);
  }
}

// The sources form a set and are not counted. In the first case source 4 is added twice and one
// resume removes it, which leaves the set empty and sends "resumed". Resuming a source that is
// absent depends on the others: with none left it still resumes, while with source 5 present it
// changes nothing.
const PauseCase kPauseCases[] = {
    {"TwoSourcesPauseOnceAndResumeAtTheLast",
     {{true, 1, {"paused"}, true},
      {true, 4, {}, true},
      {true, 4, {}, true},
      {false, 1, {}, true},
      {false, 4, {"resumed"}, false}}},
    {"ResumeOfAnAbsentSourceWithNoOtherStillResumes", {{false, 3, {"resumed"}, false}}},
    {"ResumeOfAnAbsentSourceWhileAnotherHoldsDoesNothing",
     {{true, 5, {"paused"}, true}, {false, 3, {}, true}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, SyncManagerPauseTest, testing::ValuesIn(kPauseCases),
                         [](const testing::TestParamInfo<PauseCase>& info) {
                           return std::string(info.param.name);
                         });

// Source 3 gets two seconds: the first tick leaves one, and the second ends the pause. The event
// list shows that a countdown running out notifies the listeners just as a call to Resume does.
TEST_F(SyncManagerTest, APauseWithACountdownResumesItselfWhenItRunsOut) {
  manager_.Pause(3, 2);
  manager_.GetPauseState().SecondsTick();
  EXPECT_TRUE(manager_.IsPaused());
  manager_.GetPauseState().SecondsTick();
  EXPECT_FALSE(manager_.IsPaused());
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"paused", "resumed"}));
}

AgentTags Tags(std::initializer_list<AgentTag> list) {
  AgentTags tags;
  for (const AgentTag& tag : list) tags.Set(tag);
  return tags;
}

TEST_F(SyncManagerTest, AgentTagsChangeOnlyWhenTheyDifferAndTellListenersAndTransfers) {
  CountingTransfer folder(false);
  SyncManagerTestPeer::AddTransfer(manager_, &folder);
  LogCapture log(0xFFFFFFFF);

  // The set starts out empty, so setting an empty one is no change, even with a notice asked for.
  manager_.SetAgentTags(AgentTags(), true);
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(folder.tagChecks, 0);

  // The flag silences only the listeners. The transfers are told in any case, because their own
  // conditions may depend on the tags.
  manager_.SetAgentTags(Tags({{"site", "east", 5}}), false);
  EXPECT_TRUE(recorder_.events.empty()) << "no notice asked for";
  EXPECT_EQ(folder.tagChecks, 1);
  EXPECT_TRUE(
      log.Contains("AgentTags: update agent tags, old: [], new: "
                   "[{\"modified\":5,\"name\":\"site\",\"value\":\"east\"}]"));

  // Equal names and values: a different modified changes nothing.
  manager_.SetAgentTags(Tags({{"site", "east", 9}}), true);
  manager_.MergeAgentTags(Tags({{"site", "east", 9}}));
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(folder.tagChecks, 1);

  // Merging keeps the tags that are not named, so "site" remains with its modified value of 5. The
  // text lists tags by name, which puts "role" first although it came later.
  manager_.MergeAgentTags(Tags({{"role", "db", 7}}));
  EXPECT_EQ(recorder_.events,
            std::vector<std::string>{"tags [{\"modified\":7,\"name\":\"role\",\"value\":\"db\"},"
                                     "{\"modified\":5,\"name\":\"site\",\"value\":\"east\"}]"});
  EXPECT_EQ(folder.tagChecks, 2);
}

TEST_F(SyncManagerTest, LoadedTagsReplaceTheSetAndABadElementCostsOnlyItself) {
  // A null list counts as nothing to load and sends no event.
  manager_.LoadAgentTags(nullptr);
  EXPECT_TRUE(recorder_.events.empty());

  BencEntity list(BENC_LIST);
  BencodedDict* tag = list.AsList().AppendDict();
  tag->InsertString("name", "site");
  tag->InsertString("value", "east");
  manager_.LoadAgentTags(&list);
  EXPECT_EQ(manager_.GetAgentTags().GetTags().size(), 1u);
  EXPECT_EQ(recorder_.events.size(), 1u);

  // The element appended here is dropped, and the one after it is still read. The list also holds
  // the tag from the first load, so two tags result. None of them carries a modified entry, which
  // is why the text shows 0 for both.
  list.AsList().AppendDict()->InsertString("name", "");
  BencodedDict* second = list.AsList().AppendDict();
  second->InsertString("name", "role");
  second->InsertString("value", "db");
  manager_.LoadAgentTags(&list);
  EXPECT_EQ(manager_.GetAgentTags().ToJsonText(),
            "[{\"modified\":0,\"name\":\"role\",\"value\":\"db\"},"
            "{\"modified\":0,\"name\":\"site\",\"value\":\"east\"}]");
  EXPECT_EQ(recorder_.events.size(), 2u);
}

// A folder's "pause_if" condition against the agent's tags: a match pauses
// it for the tag reason, a change of tags resumes it, a syntax error is the
// core error of tag conditions, and clearing the setting undoes both.
TEST_F(SyncManagerTest, PauseIfPausesTheFolderWhileTheTagsMatch) {
  ScopedCoreLock coreLock;
  // The defaults are registered on the root only; the folder's own settings are built on it and
  // hold just what the test sets.
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  // A plain BaseTransfer, as its own reaction to changed tags is what is tested here.
  BaseTransfer folder(BaseTransfer::kSyncFolder);
  folder.settings = std::make_shared<TransferSettings>(root);
  SyncManagerTestPeer::AddTransfer(manager_, &folder);
  // The assertion returns from the lambda alone, so after a failure in it the test body goes on.
  // Storing the value is not enough: the condition takes effect when the setting is processed.
  const auto setPauseIf = [&](const char* text) {
    ASSERT_TRUE(folder.settings->SetValueFromText(TransferSettings::kPauseIf, text));
    folder.ProcessPauseIfSetting();
  };
  const auto pausedByTags = [&] {
    return folder.folderState->IsPausedBy(FolderState::kPausedByTag);
  };
  // Gives an empty text when there is no such error, so that the comparison needs no null check.
  const auto conditionError = [&]() -> std::string {
    const auto error = manager_.GetCoreState().GetError(SE_SM_TAGS_CONDITION);
    return error ? error->GetMessage() : "";
  };

  setPauseIf("ENV=prod");
  EXPECT_FALSE(pausedByTags()) << "the agent has no tags yet";
  // "Prod" meets the condition "prod": the values are compared without regard to case.
  manager_.SetAgentTags(Tags({{"ENV", "Prod", 1}}), true);
  EXPECT_TRUE(pausedByTags());
  manager_.SetAgentTags(Tags({{"ENV", "test", 1}}), true);
  EXPECT_FALSE(pausedByTags());
  // A tag of the same name is replaced by the merge: "test" gives way to "prod", and the folder is
  // paused again without its condition being processed anew.
  manager_.MergeAgentTags(Tags({{"ENV", "prod", 2}}));
  EXPECT_TRUE(pausedByTags());

  setPauseIf("ENV=prod)");
  EXPECT_EQ(conditionError(),
            "The pausing rule for this job has a wrong syntax). Please check the Job profile and "
            "correct the syntax settings");
  EXPECT_TRUE(pausedByTags()) << "the condition before stays";

  setPauseIf("");
  EXPECT_FALSE(pausedByTags());
  const auto error = manager_.GetCoreState().GetError(SE_SM_TAGS_CONDITION);
  // An entry that is gone and an entry without a message both count as cleared.
  EXPECT_TRUE(!error || error->GetMessage().empty());
  // Takes the folder out of the registry while it still exists; it is a local and ends before the
  // fixture's destructor runs.
  SyncManagerTestPeer::ClearTransfers(manager_);
  folder.settings.reset();
}

TEST_F(SyncManagerTest, TheDebugLogSwitchRewritesDebugTxtOnlyWhenItChanges) {
  TempFolder folder;
  // Starts with the default mask, which counts as switched off, so the first call below asks for
  // the state that already holds.
  LogCapture log(DebugOptions::kDefaultLogMask);
  DebugOptions* options = DebugOptions::Get();
  options->SetStorageFolder(folder.Path());
  // The third line shows whether the file was written: a rewrite does not keep it, as the text
  // after switching on proves.
  const std::string path = folder.Write("debug.txt", "80000000\n0\n# kept while unchanged\n");

  manager_.SetDebugLogEnabled(false);
  EXPECT_EQ(ReadFileText(path), "80000000\n0\n# kept while unchanged\n");
  EXPECT_TRUE(recorder_.events.empty());

  manager_.SetDebugLogEnabled(true);
  EXPECT_EQ(ReadFileText(path), "FFFFFFFF\n0\n");
  EXPECT_EQ(recorder_.events, std::vector<std::string>{"debug on"});
  // Already on, so no second "debug on" appears in the list compared below.
  manager_.SetDebugLogEnabled(true);
  manager_.SetDebugLogEnabled(false);
  EXPECT_EQ(recorder_.events, (std::vector<std::string>{"debug on", "debug off"}));
  // The options object is shared, so it must not keep the path of a folder that is deleted with
  // this test.
  options->SetStorageFolder("");
}

TEST_F(SyncManagerTest, ADeviceNameIsAnnouncedAndMarkedForSavingOnlyWhenItChanges) {
  struct Step {
    const char* name;
    bool announced;
  };
  // Each row is compared with the name before it, starting from an empty one: the repeated
  // "host-a" is silent, and the other three are changes.
  const Step steps[] = {{"host-a", true}, {"host-a", false}, {"", true}, {"host-b", true}};
  std::string previous;
  for (const Step& step : steps) {
    recorder_.events.clear();
    // The value 100 only serves as a mark that can be recognised. A changed name sets it to 0, and
    // an unchanged one leaves the 100 in place.
    SyncManagerTestPeer::SetLastSaveCheck(manager_, 100);
    manager_.SetDeviceName(step.name);
    EXPECT_EQ(manager_.GetDeviceName(), step.name);
    if (step.announced) {
      EXPECT_EQ(recorder_.events,
                std::vector<std::string>{"device '" + previous + "' -> '" + step.name + "'"});
      EXPECT_EQ(SyncManagerTestPeer::LastSaveCheck(manager_), 0);
    } else {
      EXPECT_TRUE(recorder_.events.empty()) << step.name;
      EXPECT_EQ(SyncManagerTestPeer::LastSaveCheck(manager_), 100);
    }
    previous = step.name;
  }
}

TEST_F(SyncManagerTest, ListenersReachEveryTransferAndLeaveItAlsoWhenTheCoreListDoesNotHoldThem) {
  CountingTransfer first(false), second(false);
  SyncManagerTestPeer::AddTransfer(manager_, &first);
  SyncManagerTestPeer::AddTransfer(manager_, &second);
  // The first is registered with the core and so reaches both transfers; the second is added to
  // one transfer directly, and the core list never holds it.
  EventRecorder everywhere, attached;
  ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&everywhere, "everywhere").Register());
  // The same listener cannot be registered twice, even through a new entry.
  EXPECT_FALSE(ListenerList<SyncCoreListener*>::Entry(&everywhere, "everywhere").Register());
  for (CountingTransfer* transfer : {&first, &second}) {
    EXPECT_TRUE(transfer->GetListeners().Contains(&everywhere));
  }
  ASSERT_TRUE(second.AddListener(ListenerList<SyncCoreListener*>::Entry(&attached, "attached")));

  // The result tells only whether the core list held the listener. It is false here, and yet the
  // listener is taken off the transfer, which would otherwise keep a pointer to a local.
  EXPECT_FALSE(ListenerList<SyncCoreListener*>::Entry::Unregister(&attached));
  EXPECT_FALSE(second.GetListeners().Contains(&attached));
  EXPECT_TRUE(ListenerList<SyncCoreListener*>::Entry::Unregister(&everywhere));
  EXPECT_FALSE(first.GetListeners().Contains(&everywhere));
  EXPECT_FALSE(ListenerList<SyncCoreListener*>::Core().Contains(&everywhere));
}

TEST_F(SyncManagerTest, ATransferAddedLaterTakesTheCoreListenersInTheirOrder) {
  CountingTransfer transfer(false);
  // Copies the entries of the core list in their order, so this transfer notifies its listeners in
  // the same sequence as the core.
  transfer.AddCoreListeners();
  const std::vector<ListenerList<SyncCoreListener*>::Entry>& entries =
      transfer.GetListeners().GetEntries();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Get(), &manager_);
  EXPECT_EQ(entries[1].Get(), &manager_.GetCoreState());
  EXPECT_EQ(entries[2].Get(), manager_.GetSystemResources());
  EXPECT_EQ(entries[3].Get(), &recorder_);
  // Entries that are already there are skipped, so calling it again is harmless and the count
  // stays at four.
  transfer.AddCoreListeners();
  EXPECT_EQ(transfer.GetListeners().GetEntries().size(), 4u);
}

// The loopback address as a number in host order; messages show it as 127.0.0.1.
SockAddr Address(uint16_t port) {
  return SockAddr(0x7F000001, port);
}

// Holds the core lock for the whole test and restores the two global port settings. The lock is
// the first member, so it is taken before the settings are read and released after they are stored
// back, but before the base destructor destroys the manager.
class SyncManagerBindPortTest : public SyncManagerTest {
 protected:
  SyncManagerBindPortTest()
      : savedWanted_(CoreSettings().bind_port.load()),
        savedBound_(CoreSettings().actual_bind_port.load()) {}
  ~SyncManagerBindPortTest() override {
    CoreSettings().bind_port.store(savedWanted_);
    CoreSettings().actual_bind_port.store(savedBound_);
  }
  // Sets the port asked for and the port actually bound; the check compares the two.
  void Ports(int32_t wanted, int32_t bound) {
    CoreSettings().bind_port.store(wanted);
    CoreSettings().actual_bind_port.store(bound);
  }
  // Null when the check has left no error for a busy port.
  std::shared_ptr<BaseCoreError> Entry() {
    return manager_.GetCoreState().GetError(SE_BIND_PORT_BUSY);
  }

  ScopedCoreLock coreLock_;
  const int32_t savedWanted_;
  const int32_t savedBound_;
};

TEST_F(SyncManagerBindPortTest, NoErrorWhenNoPortIsAskedForOrTheAskedPortIsBound) {
  LogCapture log(0xFFFFFFFF);
  const int32_t cases[][2] = {{0, 40000}, {40000, 0}, {40000, 40000}};
  for (const auto& [wanted, bound] : cases) {
    // Each round first raises the error with two different ports. Without this a null entry would
    // prove nothing, as there would have been no error to clear.
    Ports(40000, 41000);
    manager_.CheckBindPort();
    ASSERT_NE(Entry(), nullptr);
    Ports(wanted, bound);
    // A recorded failure must not bring the error back by itself; the ports alone decide.
    SyncManager::RecordBindFailure(Address(static_cast<uint16_t>(wanted)), "tcp", 98,
                                   "Address already in use");
    log.Clear();
    manager_.CheckBindPort();
    EXPECT_EQ(Entry(), nullptr) << wanted << " " << bound;
    EXPECT_FALSE(log.Contains("is busy"));
  }
  // The records went with the check.
  Ports(40000, 41000);
  manager_.CheckBindPort();
  // The last round recorded a failure on port 40000 too. Had it survived that check, it would be
  // named between the parentheses.
  EXPECT_EQ(Entry()->GetMessage(), "Bind port 40000 is busy ()");
}

TEST_F(SyncManagerBindPortTest, TheMessageCarriesTheLastFailureOfEachKindOnTheAskedPortOnly) {
  LogCapture log(0x8000);
  Ports(40000, 41000);
  // Of these three only the second is reported: it takes the place of the earlier tcp failure, and
  // the udp one belongs to port 40001, which was not asked for.
  SyncManager::RecordBindFailure(Address(40000), "tcp", 13, "Permission denied");
  SyncManager::RecordBindFailure(Address(40000), "tcp", 98, "Address already in use");
  SyncManager::RecordBindFailure(Address(40001), "udp", 98, "Address already in use");
  manager_.CheckBindPort();
  const std::string message =
      "Bind port 40000 is busy (tcp 127.0.0.1:40000: 98 (Address already in use))";
  EXPECT_TRUE(log.Contains(message));
  const std::shared_ptr<BaseCoreError> first = Entry();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetMessage(), message);
  EXPECT_EQ(first->delay, 5);
  EXPECT_EQ(first->type, BaseCoreError::kError);

  // The same message again: logged again, the entry left as it is.
  SyncManager::RecordBindFailure(Address(40000), "tcp", 98, "Address already in use");
  log.Clear();
  manager_.CheckBindPort();
  EXPECT_TRUE(log.Contains(message));
  // Compares the pointers and not the texts: it must be the same object, not a new one with an
  // equal message.
  EXPECT_EQ(Entry(), first);

  // Another message replaces the entry, which waits its delay again.
  manager_.CheckBindPort();
  const std::shared_ptr<BaseCoreError> second = Entry();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetMessage(), "Bind port 40000 is busy ()");
  EXPECT_FALSE(second->active);
}

}  // namespace
