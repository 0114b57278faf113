#include "fs/SyncFolderScanner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFolderScannerHolder.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

using PendingEvent = SyncFolderScanner::PendingEvent;

FakeFilesController::Options Checking(bool accept) {
  FakeFilesController::Options options;
  options.recording = true;
  // Accepting controllers record the check they would queue; the others
  // have no strategy and refuse every event.
  options.recordChecks = accept;
  return options;
}

size_t CountOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

size_t CountScannerLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

// A scanner of the local bridge type on a fake clock, with the storage
// folder of its delays file in a temporary folder and "*.log" delayed 60 s.
class SyncFolderScannerTest : public ::testing::Test {
 protected:
  SyncFolderScannerTest() : savedStorage_(Settings::GetStoragePath()) {
    Settings::SetStoragePath(storage_.Path());
    TransferSettings::RegisterDefaults(*settings_);
    settings_->SetValueFromText(TransferSettings::kFileDelay, R"({"*.log": 60})");
  }
  ~SyncFolderScannerTest() override {
    ScopedCoreLock lock;
    holder_.reset();
    Settings::SetStoragePath(savedStorage_);
  }

  SyncFolderScanner& Scanner() { return SyncFolderScanner::Get(*holder_, 0); }
  void Tick() {
    ScopedCoreLock lock;
    holder_->SecondsTick();
  }
  void Register(FakeFilesController& fake, const std::string& root) {
    ScopedCoreLock lock;
    Scanner().AddHolder(root, fake.Shared());
  }
  void Post(const std::string& path, bool changed = true) {
    ScopedCoreLock lock;
    Scanner().PostEvent(path, changed);
  }
  PendingEvent Record(const std::string& path) {
    const std::optional<PendingEvent> record = Scanner().FindPendingEvent(path);
    EXPECT_TRUE(record.has_value()) << path;
    return record.value_or(PendingEvent());
  }
  std::vector<std::string> Checks(FakeFilesController& fake) { return fake.Recording().Requests(); }

  FakeMonotonicSeconds clock_;
  TempFolder storage_;
  std::string savedStorage_;
  LogCapture log_{0xFFFFFFFFu};
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  std::unique_ptr<SyncFolderScannerHolder> holder_ =
      std::make_unique<SyncFolderScannerHolder>(settings_);
  // Registered controllers must outlive the holder's registrations.
  FakeFilesController fake_{Checking(true)};
  FakeFilesController other_{Checking(true)};
  FakeFilesController refusing_{Checking(false)};
};

TEST_F(SyncFolderScannerTest, AnEventWithoutDelayIsHandedOverOnTheNextTick) {
  Register(fake_, fake_.Folder().Path());
  const std::string path = fake_.Folder() / "a.txt";
  Post(path);
  EXPECT_TRUE(Checks(fake_).empty()) << "nothing before the tick";
  Tick();
  EXPECT_EQ(Checks(fake_), std::vector<std::string>{"check:" + path});
  EXPECT_TRUE(Record(path).IsDispatched());
  Tick();
  EXPECT_EQ(Checks(fake_).size(), 1u) << "a dispatched record is handed over once";
}

TEST_F(SyncFolderScannerTest, ACustomDelayPreNotifiesOnTheNextTickAndDispatchesWhenItEnds) {
  Register(fake_, fake_.Folder().Path());
  fake_.WriteFile("app.log", "x", 1700000000);
  SyncFileEntry* entry = nullptr;
  {
    ScopedCoreLock lock;
    entry = fake_.AddFile("app.log", 1, 1700000000);
  }
  const std::string path = fake_.Folder() / "app.log";
  Post(path);
  EXPECT_EQ(Record(path).delay, 60);
  Tick();
  EXPECT_TRUE(Record(path).Has(PendingEvent::kPreNotified));
  EXPECT_TRUE(entry->HasFlag(2, SyncFileEntry::kPendingFSEvent))
      << "the controller marks the entry as waiting";
  EXPECT_TRUE(log_.Contains("will wait FS event for " + path));
  EXPECT_TRUE(Checks(fake_).empty());
  clock_.Advance(59);
  Tick();
  EXPECT_TRUE(Checks(fake_).empty()) << "59 s are not enough";
  clock_.Advance(1);
  Tick();
  EXPECT_EQ(Checks(fake_), std::vector<std::string>{"check:" + path});
}

TEST_F(SyncFolderScannerTest, RepeatedEventsDoubleTheDelayUpToTenSeconds) {
  Register(fake_, fake_.Folder().Path());
  const std::string path = fake_.Folder() / "busy.bin";
  Post(path);
  EXPECT_EQ(Record(path).delay, 0);
  std::vector<int64_t> delays;
  for (int i = 0; i < 6; ++i) {
    Post(path);
    delays.push_back(Record(path).delay);
  }
  EXPECT_EQ(delays, (std::vector<int64_t>{1, 2, 4, 8, 10, 10}));
  clock_.Advance(9);
  Tick();
  EXPECT_TRUE(Checks(fake_).empty()) << "due 10 s after the last re-arm";
  clock_.Advance(1);
  Tick();
  EXPECT_EQ(Checks(fake_).size(), 1u);
}

TEST_F(SyncFolderScannerTest, AProcessedRecordReArmedLaterWaitsTheSecondsSinceItWasFirstSeen) {
  Register(fake_, fake_.Folder().Path());
  const std::string path = fake_.Folder() / "a.txt";
  Post(path);
  Tick();
  EXPECT_EQ(Scanner().OnFSEventProcessed(path, true), "");
  clock_.Advance(3);
  Post(path);
  const PendingEvent record = Record(path);
  EXPECT_EQ(record.delay, 3);
  EXPECT_FALSE(record.IsDispatched());
  EXPECT_FALSE(record.Has(PendingEvent::kProcessed));
}

TEST_F(SyncFolderScannerTest, AnUnchangedEventLeavesAWaitingRecordAlone) {
  const std::string path = fake_.Folder() / "a.txt";
  Post(path);
  const PendingEvent before = Record(path);
  clock_.Advance(2);
  Post(path, false);
  const PendingEvent after = Record(path);
  EXPECT_EQ(after.delay, before.delay);
  EXPECT_EQ(after.notBefore, before.notBefore);
  EXPECT_EQ(after.flags, before.flags);
}

TEST_F(SyncFolderScannerTest, AnEventForADispatchedUnprocessedRecordOnlyMergesItsFlags) {
  Register(fake_, fake_.Folder().Path());
  const std::string path = fake_.Folder() / "a.txt";
  Post(path, false);
  Tick();
  const PendingEvent dispatched = Record(path);
  ASSERT_TRUE(dispatched.IsDispatched());
  EXPECT_FALSE(dispatched.Has(PendingEvent::kChanged));
  Post(path, true);
  const PendingEvent merged = Record(path);
  EXPECT_EQ(merged.dispatchedAt, dispatched.dispatchedAt);
  EXPECT_TRUE(merged.Has(PendingEvent::kChanged));
  EXPECT_TRUE(log_.Contains("got event for file already pending processing \"" + path + "\""));
}

TEST_F(SyncFolderScannerTest, LostEventsReArmAtOnceAndTheirRecordGoesFiveSecondsAfterDispatch) {
  Register(fake_, fake_.Folder().Path());
  const std::string lost = fake_.Folder() / "lost.txt";
  const std::string plain = fake_.Folder() / "plain.txt";
  Post(lost);
  Post(lost);  // waiting with delay 1
  Scanner().OnNotifyEventsLost(lost);
  const PendingEvent rearmed = Record(lost);
  EXPECT_EQ(rearmed.delay, 0);
  EXPECT_TRUE(rearmed.Has(PendingEvent::kEventsLost));
  Post(plain);
  Tick();
  EXPECT_EQ(CountOf(Checks(fake_), "check:" + lost), 1u);
  Scanner().OnFSEventProcessed(lost, true);
  Scanner().OnFSEventProcessed(plain, true);
  clock_.Advance(4);
  Tick();
  EXPECT_TRUE(Scanner().FindPendingEvent(lost).has_value());
  clock_.Advance(1);
  Tick();
  EXPECT_FALSE(Scanner().FindPendingEvent(lost).has_value()) << "5 s after its dispatch";
  clock_.Advance(4);
  Tick();
  EXPECT_TRUE(Scanner().FindPendingEvent(plain).has_value()) << "9 s";
  clock_.Advance(1);
  Tick();
  EXPECT_FALSE(Scanner().FindPendingEvent(plain).has_value()) << "10 s after its dispatch";
}

TEST_F(SyncFolderScannerTest, AnUnprocessedRecordIsKeptHoweverOld) {
  Register(fake_, fake_.Folder().Path());
  const std::string path = fake_.Folder() / "a.txt";
  Post(path);
  Tick();
  clock_.Advance(60);
  Tick();
  EXPECT_TRUE(Scanner().FindPendingEvent(path).has_value());
}

TEST_F(SyncFolderScannerTest, AnEventNobodyWatchesIsAbsorbedUntilANewEventArmsIt) {
  const std::string path = fake_.Folder() / "a.txt";
  Post(path);
  Tick();
  const PendingEvent absorbed = Record(path);
  EXPECT_TRUE(absorbed.Has(PendingEvent::kProcessed));
  EXPECT_FALSE(absorbed.IsDispatched());
  Register(fake_, fake_.Folder().Path());
  Tick();
  EXPECT_TRUE(Checks(fake_).empty());
  Post(path);
  clock_.Advance(10);
  Tick();
  EXPECT_EQ(Checks(fake_).size(), 1u);
}

TEST_F(SyncFolderScannerTest, ControllersWhoseRootsNestEachReceiveAnEventBelowBoth) {
  FakeFilesController& inner = other_;
  const std::string innerRoot = fake_.Folder() / "sub";
  {
    ScopedCoreLock lock;
    inner.Controller().SetRootPath(innerRoot);
  }
  Register(fake_, fake_.Folder().Path());
  Register(inner, innerRoot);
  const std::string below = innerRoot + "/x.txt";
  const std::string outer = fake_.Folder() / "y.txt";
  Post(below);
  Post(outer);
  Tick();
  EXPECT_EQ(CountOf(Checks(fake_), "check:" + below), 1u);
  EXPECT_EQ(CountOf(Checks(fake_), "check:" + outer), 1u);
  EXPECT_EQ(Checks(inner), std::vector<std::string>{"check:" + below});
}

TEST_F(SyncFolderScannerTest, IsPathWatchedAnswersForRootsTheirTreeAndWhatLiesAbove) {
  const std::string root = fake_.Folder() / "watched";
  Register(fake_, root);
  Register(other_, root + "/inner/deep");
  struct Case {
    std::string path;
    bool watched;
  };
  const std::vector<Case> cases = {
      {"", false},
      {root, true},
      {root + "/inner", true},        // below a root, its node made by a deeper one
      {root + "/other", false},       // below a root, but no node
      {fake_.Folder().Path(), true},  // above a root
      {"/", true},
      {fake_.Folder() / "elsewhere", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Scanner().IsPathWatched(c.path), c.watched) << "\"" << c.path << "\"";
  }
}

TEST_F(SyncFolderScannerTest, APathHoldsOneRegistrationWhicheverControllerRemovesIt) {
  FakeFilesController& second = other_;
  const std::string root = fake_.Folder().Path();
  {
    ScopedCoreLock lock;
    second.Controller().SetRootPath(root);
  }
  Register(fake_, root);
  Register(second, root);
  const std::string path = root + "/a.txt";
  Post(path);
  Tick();
  EXPECT_TRUE(Checks(fake_).empty());
  EXPECT_EQ(Checks(second).size(), 1u);
  {
    ScopedCoreLock lock;
    Scanner().RemoveHolder(fake_.Shared());
  }
  EXPECT_FALSE(Scanner().IsPathWatched(root));
}

TEST_F(SyncFolderScannerTest, ARenameOfAWatchedRootReachesItsControllerAndThoseBelow) {
  FakeFilesController& inner = other_;
  const std::string root = fake_.Folder() / "r";
  Register(fake_, root);
  Register(inner, root + "/sub");
  Scanner().OnNotifyFileRename(root, fake_.Folder() / "moved");
  EXPECT_EQ(CountScannerLines(log_, "got fs event for root folder, maybe it was moved"), 0u);
  Tick();
  EXPECT_EQ(CountScannerLines(log_, "got fs event for root folder, maybe it was moved"), 2u);
  Tick();
  EXPECT_EQ(CountScannerLines(log_, "got fs event for root folder, maybe it was moved"), 2u)
      << "once";
}

TEST_F(SyncFolderScannerTest, ARenameThatCannotBeHandledPostsTheOldPath) {
  FakeFilesController& refusing = refusing_;
  Register(refusing, refusing.Folder().Path());
  const std::string from = refusing.Folder() / "old.txt";
  const std::string to = refusing.Folder() / "new.txt";
  Scanner().OnNotifyFileRename(from, to);
  ASSERT_EQ(Record(to).complement, from);
  EXPECT_FALSE(Scanner().FindPendingEvent(from).has_value());
  Tick();
  EXPECT_TRUE(Record(to).Has(PendingEvent::kProcessed));
  EXPECT_TRUE(log_.Contains("SyncFolderScanner: fs event for \"" + to +
                            "\" wasn't processed, posting event for complement \"" + from + "\""));
  EXPECT_TRUE(Scanner().FindPendingEvent(from).has_value());
}

TEST_F(SyncFolderScannerTest, AProcessedReportHandsTheComplementBackOrPostsIt) {
  Register(fake_, fake_.Folder().Path());
  const std::string from = fake_.Folder() / "a";
  const std::string to = fake_.Folder() / "b";
  const std::string from2 = fake_.Folder() / "c";
  const std::string to2 = fake_.Folder() / "d";
  Scanner().OnNotifyFileRename(from, to);
  Scanner().OnNotifyFileRename(from2, to2);
  Tick();
  EXPECT_EQ(Scanner().OnFSEventProcessed(to, true), from);
  EXPECT_FALSE(Scanner().FindPendingEvent(from).has_value());
  EXPECT_EQ(Scanner().OnFSEventProcessed(to2, false), "");
  EXPECT_TRUE(log_.Contains("posting event for complement \"" + from2 + "\" (cb)"));
  EXPECT_TRUE(Scanner().FindPendingEvent(from2).has_value());
  EXPECT_EQ(Scanner().OnFSEventProcessed(fake_.Folder() / "unknown", true), "");
}

TEST_F(SyncFolderScannerTest, TheNotificationOperationsQueueWhatTheyReport) {
  const std::string changed = fake_.Folder() / "changed";
  const std::string attr = fake_.Folder() / "attr";
  const std::string lost = fake_.Folder() / "lost";
  Scanner().OnNotifyFileChange(changed);
  Scanner().OnNotifyAttrChange(attr);
  Scanner().OnNotifyEventsLost(lost);
  for (const std::string& path : {changed, attr, lost}) {
    const PendingEvent record = Record(path);
    EXPECT_TRUE(record.Has(PendingEvent::kChanged)) << path;
    EXPECT_EQ(record.Has(PendingEvent::kEventsLost), path == lost) << path;
  }
  EXPECT_TRUE(log_.Contains("[OnNotifyFileChange] \"" + changed + "\""));
  EXPECT_TRUE(log_.Contains("[OnNotifyAttrChange] \"" + attr + "\""));
  EXPECT_TRUE(log_.Contains("[OnNotifyEventsLost] \"" + lost + "\""));
}

TEST_F(SyncFolderScannerTest, APathIsIgnoredOnlyWhenNoWatchingControllerKeepsIt) {
  Register(fake_, fake_.Folder().Path());
  ScopedCoreLock lock;
  fake_.Controller().ignoreList.SetInternals("*.tmp\n");
  EXPECT_FALSE(Scanner().IsPathIgnored(fake_.Folder() / "a.txt"));
  EXPECT_TRUE(Scanner().IsPathIgnored(fake_.Folder() / "a.tmp"));
  EXPECT_TRUE(Scanner().IsPathIgnored(other_.Folder() / "a.txt")) << "nobody watches it";
}

TEST_F(SyncFolderScannerTest, TheHolderMakesOneScannerPerTypeAndServesTypeFiveWithTheLocalOne) {
  EXPECT_EQ(&SyncFolderScanner::Get(*holder_, 0), &Scanner());
  EXPECT_EQ(SyncFolderScanner::Get(*holder_, 5).GetBridgeType(), 0);
  EXPECT_NE(&SyncFolderScanner::Get(*holder_, 5), &Scanner());
  EXPECT_EQ(holder_->GetScannerCount(), 2u);
  {
    ScopedCoreLock lock;
    holder_.reset();
  }
  EXPECT_EQ(CountScannerLines(log_, "SyncFolderScanner: shut down"), 2u);
}

}  // namespace
