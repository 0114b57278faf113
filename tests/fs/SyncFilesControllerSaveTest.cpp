#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/ArchiveFixture.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/FixFSErrorJob.h"
#include "fs/jobs/SaveFileEntriesJob.h"
#include "fs/jobs/SaveTrashCacheJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/SyncDb.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

constexpr int64_t kStart = 946100000;

// How often each save task ran, from the core's task lines.
std::map<std::string, int> CountRuns(const LogCapture& log) {
  std::map<std::string, int> runs;
  for (const char* task : {"SaveCacheTask", "SaveTrashTask", "SaveFileEntriesTask"}) {
    const std::string needle = std::string("\"") + task + "\" invoked";
    for (const std::string& line : log.Lines())
      runs[task] += line.find(needle) != std::string::npos;
  }
  return runs;
}

// A loaded and initialised controller with its tasks made and no pools: the
// save jobs its tasks start are dropped at once, which is all these tests
// need of them. The core loop's passes and seconds are driven by hand.
class SyncFilesControllerSaveTest : public testing::Test {
 protected:
  SyncFilesControllerSaveTest() : log_(0xFFFFFFFF) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(kStart);
    Controller().initialized = true;
    Controller().databaseLoaded = true;
  }
  ~SyncFilesControllerSaveTest() override { Controller().DestroyTasks(); }

  SyncFilesController& Controller() { return fake_.Controller(); }
  static void Pass() {
    for (int i = 0; i < 3; ++i) SyncMessageThread::Instance().PumpMessages();
  }
  // One second of the core: the tasks' per-second turn, then passes.
  void Second(int64_t second) {
    CoreClock::seconds.store(kStart + second);
    Controller().saveCacheTask->GetTask().OnTick();
    Controller().saveTrashTask->GetTask().OnTick();
    Controller().saveFileEntriesTask->OnTick();
    Pass();
  }

  ScopedCoreLock coreLock_;
  LogCapture log_;
  FakeFilesController fake_;
};

TEST_F(SyncFilesControllerSaveTest, EachSaveRunsOncePerItsInterval) {
  fake_.Set(TransferSettings::kDbSaveMetadataInterval, "3");
  fake_.Set(TransferSettings::kDbSaveInterval, "5");
  fake_.Set(TransferSettings::kDbSaveTrashInterval, "7");
  Controller().InitTasks();
  for (int64_t second = 0; second <= 21; ++second) {
    Controller().SaveFiles(false, true);
    Pass();
    Second(second);
  }
  // Seconds 0, 3, ... 21; 0, 5, 10, 15, 20; 0, 7, 14, 21.
  EXPECT_EQ(CountRuns(log_),
            (std::map<std::string, int>{
                {"SaveCacheTask", 8}, {"SaveFileEntriesTask", 5}, {"SaveTrashTask", 4}}));

  // Forced: all three on the next pass, though they ran a moment ago.
  log_.Clear();
  Controller().SaveFiles(true, true);
  Pass();
  EXPECT_EQ(CountRuns(log_),
            (std::map<std::string, int>{
                {"SaveCacheTask", 1}, {"SaveFileEntriesTask", 1}, {"SaveTrashTask", 1}}));
  EXPECT_TRUE(log_.Contains("reason:SyncFilesController::SaveFiles - forced"));
}

// Before the database is loaded nothing is armed but the tree hash, when
// the root's hash is stale.
TEST_F(SyncFilesControllerSaveTest, NothingIsSavedBeforeTheDatabaseIsLoaded) {
  Controller().InitTasks();
  Controller().databaseLoaded = false;
  fake_.AddFile("a.txt", 1, 1700000000);
  ASSERT_FALSE(Controller().GetTree().GetRoot().IsTreeHashCurrent());
  Controller().SaveFiles(false, true);
  Controller().SaveFiles(true, true);
  EXPECT_FALSE(Controller().saveFileEntriesTask->IsArmed());
  EXPECT_FALSE(Controller().saveCacheTask->GetTask().IsArmed());
  EXPECT_FALSE(Controller().saveTrashTask->GetTask().IsArmed());
  ASSERT_NE(Controller().treeHashTask, nullptr);
  EXPECT_EQ(Controller().treeHashTask->GetReason(), "new files");
  Pass();
  EXPECT_EQ(CountRuns(log_),
            (std::map<std::string, int>{
                {"SaveCacheTask", 0}, {"SaveFileEntriesTask", 0}, {"SaveTrashTask", 0}}));
  EXPECT_TRUE(Controller().GetRootEntry()->IsChildrenModified());
}

TEST_F(SyncFilesControllerSaveTest, TheTreeHashTaskExistsOnlyWithoutFullAvailability) {
  Controller().InitTasks();
  EXPECT_NE(Controller().treeHashTask, nullptr);
  fake_.Set(TransferSettings::kMergeFullAvailability, "true");
  Controller().InitTasks();
  EXPECT_EQ(Controller().treeHashTask, nullptr);
  fake_.AddFile("a.txt", 1, 1700000000);
  Controller().SaveFiles(false, true);
  EXPECT_TRUE(Controller().saveFileEntriesTask->IsArmed());
}

// The plain kind starts a mutex check only with a mutex file; the virtual
// kind's check is a stub that never starts one.
TEST_F(SyncFilesControllerSaveTest, TheVirtualKindHasAMutexCheckStub) {
  Controller().InitTasks();
  Controller().checkMutexTask->GetTask().RunNow("periodic");
  Pass();
  EXPECT_TRUE(log_.Contains("ScheduledTask: \"CheckMutex\" invoked: immediately, reason:periodic"));
  EXPECT_EQ(Controller().checkMutexTask->GetActiveWorkers(), 0u) << "no mutex file: no job";

  auto folder = std::make_shared<SyncFilesControllerVirtual>(nullptr, nullptr);
  folder->InitTasks();
  folder->checkMutexTask->GetTask().Schedule("recheck");
  Pass();
  EXPECT_TRUE(
      log_.Contains("ScheduledTask: \"CheckMutexStub\" invoked: immediately, reason:recheck"));
  EXPECT_EQ(folder->checkMutexTask->GetActiveWorkers(), 0u);
  EXPECT_NE(folder->saveFileEntriesTask, nullptr) << "the other tasks as the plain kind's";
  folder->DestroyTasks();
}

// The end of the initialisation arms the mutex check of a folder that has a
// root path.
TEST_F(SyncFilesControllerSaveTest, TheEndOfTheInitialisationArmsTheMutexCheck) {
  Controller().InitTasks();
  ASSERT_FALSE(Controller().checkMutexTask->GetTask().IsArmed());
  ASSERT_TRUE(Controller().CompleteInit(true, nullptr, false, false, {}));
  EXPECT_TRUE(Controller().checkMutexTask->GetTask().IsArmed());
}

// The per-second upkeep arms the saves once initialised, and the mutex
// check of a cluster leader; a kick runs the file-system error fix, which
// goes on to its walk.
TEST_F(SyncFilesControllerSaveTest, TheUpkeepArmsTheSavesAndAKickRunsTheErrorFix) {
  struct Case {
    const char* what;
    bool initialized;
    uint8_t clusterRole;
    bool savesArmed;
    bool mutexArmed;
  };
  for (const Case& c :
       {Case{"not initialised", false, 1, false, false}, Case{"initialised", true, 0, true, false},
        Case{"cluster leader", true, 1, true, true}}) {
    SCOPED_TRACE(c.what);
    Controller().InitTasks();
    Controller().initialized = c.initialized;
    fake_.Share().clusterRole = c.clusterRole;
    Controller().OnTransferTick();
    EXPECT_EQ(Controller().saveFileEntriesTask->IsArmed(), c.savesArmed);
    EXPECT_EQ(Controller().saveCacheTask->GetTask().IsArmed(), c.savesArmed);
    EXPECT_EQ(Controller().saveTrashTask->GetTask().IsArmed(), c.savesArmed);
    EXPECT_EQ(Controller().checkMutexTask->GetTask().IsArmed(), c.mutexArmed);
  }
  fake_.Share().clusterRole = 0;
  Controller().KickScheduledTask("AddErrorStatusForEntry", false);
  EXPECT_TRUE(Controller().fixFSErrorsTask->GetTask().IsArmed());
  Controller().KickScheduledTask("now", true);
  Pass();
  EXPECT_TRUE(log_.Contains("ScheduledTask: \"FixFSErrors\" invoked: immediately, reason:now"));
  EXPECT_EQ(Controller().fixFSErrorsScanTask->GetReason(), "OnFixFSErrors");
}

// A start whose loaded entries hold a mark of disk work and no error record
// (the agent was killed while the entry's job ran, after a save that took
// the job's mark) runs the error fix at once, as a start with error records
// does; without the mark nothing runs it until a kick.
TEST_F(SyncFilesControllerSaveTest, AStartWithAnEntryStillMarkedForDiskWorkRunsTheErrorFix) {
  for (const bool marked : {false, true}) {
    SCOPED_TRACE(marked ? "marked" : "not marked");
    Controller().InitTasks();
    SyncFileEntry* entry = fake_.AddFile(marked ? "marked.bin" : "plain.bin", 10, 1700000000);
    ASSERT_NE(entry, nullptr);
    entry->SetPendingDiskOperation(marked);
    std::list<SyncFileEntry*> errors;
    Controller().OnEntryLoaded(entry, errors);
    ASSERT_TRUE(errors.empty());
    ASSERT_TRUE(Controller().CompleteInit(true, nullptr, false, false, errors));
    const ScheduledTask& fix = Controller().fixFSErrorsTask->GetTask();
    EXPECT_EQ(fix.IsArmed(), marked);
    if (marked) {
      EXPECT_LE(fix.GetNextRun(), CoreClock::seconds.load()) << "due at once";
    }
  }
}

// An own removal is saved two seconds after it was recorded, not at the next
// periodic save minutes later: a kill in between left the database without
// it, and a peer's record of the removed version came back as one to fetch.
// Later changes do not put the save off, the periodic save keeps its
// interval, and a folder this agent may not write records no own change.
TEST_F(SyncFilesControllerSaveTest, AnOwnRemovalIsSavedWithinSecondsNotAtThePeriodicSave) {
  const auto soonSaves = [this] {
    int count = 0;
    for (const std::string& line : log_.Lines()) {
      count += line.find("\"SaveFileEntriesTask\" invoked: immediately, reason:own removals") !=
               std::string::npos;
    }
    return count;
  };
  for (const bool writeAccess : {true, false}) {
    SCOPED_TRACE(writeAccess ? "read-write" : "read-only");
    log_.Clear();
    fake_.SetWriteAccess(writeAccess);
    fake_.Set(TransferSettings::kDbSaveInterval, "300");
    fake_.Install();
    Controller().InitTasks();
    const auto upkeep = [this](int64_t second) {
      CoreClock::seconds.store(kStart + second);
      Controller().OnTransferTick();
      Second(second);
    };
    upkeep(0);  // the first periodic save, at once
    ASSERT_EQ(CountRuns(log_)["SaveFileEntriesTask"], 1);
    fake_.AddFile("a.txt", 10, 1700000000);
    fake_.AddFile("b.txt", 10, 1700000000);
    fake_.AddFile("c.txt", 10, 1700000000);
    upkeep(1);
    Controller().strategy->OnLocalEntryRemoved(SyncFileInfo(), fake_.Find("a.txt"));
    upkeep(2);
    Controller().strategy->OnLocalEntryRemoved(SyncFileInfo(), fake_.Find("b.txt"));
    upkeep(3);
    EXPECT_EQ(soonSaves(), writeAccess ? 1 : 0) << "two seconds after the first removal";
    Controller().strategy->OnLocalEntryRemoved(SyncFileInfo(), fake_.Find("c.txt"));
    for (int64_t second = 4; second <= 299; ++second) upkeep(second);
    EXPECT_EQ(soonSaves(), writeAccess ? 2 : 0);
    EXPECT_EQ(CountRuns(log_)["SaveFileEntriesTask"], writeAccess ? 3 : 1)
        << "no periodic save before its interval";
    if (writeAccess) {
      EXPECT_EQ(fake_.Find("c.txt")->GetState(), SyncFileEntry::kStateDeleted);
    }
    upkeep(305);
    EXPECT_EQ(CountRuns(log_)["SaveFileEntriesTask"], writeAccess ? 4 : 2)
        << "the periodic save, one interval after the last save";
    Controller().DestroyTasks();
  }
}

// The save walk yields every 8192 entries; a folder it stands in that
// leaves the tree meanwhile ends the walk: what it collected there is
// dropped unread (ASan reports a read of the released entries) and the rest
// of the tree stays marked for the next save.
TEST_F(SyncFilesControllerSaveTest, ASaveWalkWhoseFolderWentAwayStopsAndKeepsTheRestMarked) {
  Controller().InitTasks();
  SyncFileEntry* folder = fake_.AddFolder("a");
  for (int i = 0; i < 9000; ++i) fake_.AddFile("a/f" + std::to_string(i), 1, 1700000000);
  SyncFileEntry* last = fake_.AddFile("z", 1, 1700000000);
  for (SyncFileEntry::d_iterator walk(Controller().GetRootEntry()); walk.Current() != nullptr;
       walk.Next()) {
    walk.Current()->SetModified(true);
  }
  Controller().saveFileEntriesTask->ForceRun("test");
  SyncMessageThread::Instance().PumpMessages();
  ASSERT_TRUE(Controller().saveFileEntriesTask->IsRunning()) << "yielded after 8192 entries";
  Controller().GetTree().RemoveEntry(folder);
  Pass();
  EXPECT_FALSE(Controller().saveFileEntriesTask->IsRunning());
  EXPECT_TRUE(
      log_.Contains("FC[FAKE:0001]: SaveFileEntriesTask: folders changed under the walk, "
                    "stopped"));
  EXPECT_TRUE(last->IsModified());
  EXPECT_TRUE(Controller().GetRootEntry()->IsChildrenModified());
  EXPECT_FALSE(log_.Contains("failed to save")) << "nothing of the removed folder was kept";
}

// The archive's records are saved by their own job.
class SaveTrashCacheJobTest : public ArchiveFixture {
 protected:
  SaveTrashCacheJobTest() : log_(0xFFFFFFFF) {
    fake_.Controller().trashFolder = MakeArchive();
    db_ = std::make_unique<SyncDb>(folder_ / "0123ABCD.42.db");
    EXPECT_TRUE(db_->Init(nullptr, kDbPreloadNone));
  }
  ~SaveTrashCacheJobTest() override { fake_.Controller().database.reset(); }

  SyncTrashFolder& Archive() { return *fake_.Controller().trashFolder; }
  // Runs one job's disk step and destroys it; the log line it left.
  std::string RunJob() {
    fake_.Controller().database = std::move(db_);
    log_.Clear();
    {
      SaveTrashCacheJob job(fake_.Controller(), owner_);
      EXPECT_EQ(owner_.GetActiveWorkers(), 1u);
      job.Perform(fake_.Controller());
    }
    db_ = std::move(fake_.Controller().database);
    for (const std::string& line : log_.Lines()) {
      if (line.find("archive DB: ") != std::string::npos) return line.substr(line.find("]: ") + 3);
    }
    return std::string();
  }
  std::string Paths() {
    std::string paths;
    SyncDb::RowIter rows = db_->DeletedFileIter();
    for (SQLiteRow row = rows.Next(); row; row = rows.Next()) {
      std::string path;
      row.GetText(path);
      paths += path + " ";
    }
    return paths;
  }

  ScopedCoreLock coreLock_;
  LogCapture log_;
  FakeFilesController fake_;
  ScheduledJob owner_{[] { return 300; }, [] {}, "SaveTrashTask"};
  std::unique_ptr<SyncDb> db_;
};

TEST_F(SaveTrashCacheJobTest, NothingToDoStillCommitsAndSaysSo) {
  EXPECT_EQ(RunJob(), "saved archive DB: 0 updated, 0 removed");
  EXPECT_EQ(owner_.GetActiveWorkers(), 0u);
}

// A path removed and archived again in one interval: the deletion goes
// first, so the new row stays.
TEST_F(SaveTrashCacheJobTest, APathRemovedAndAddedAgainKeepsItsNewRow) {
  ASSERT_NE(Archive().AddFile("a.txt", "a.txt", HashKey('h'), kNow, 10, 0), nullptr);
  EXPECT_EQ(RunJob(), "saved archive DB: 1 updated, 0 removed");
  SyncFileEntry* entry = fake_.AddFile("a.txt", 10, 1, 'h');
  Archive().RemoveRestoredVersion(*entry, Archive().TakeArchivedVersion(*entry));
  ASSERT_NE(Archive().AddFile("a.txt", "a.txt", HashKey('g'), kNow, 20, 0), nullptr);
  EXPECT_EQ(RunJob(), "saved archive DB: 1 updated, 1 removed");
  EXPECT_EQ(Paths(), "a.txt ");
}

// A transaction that fails hands the marks and the removed paths back: the
// next save deletes and writes them.
TEST_F(SaveTrashCacheJobTest, AFailedSaveGivesItsRecordsBack) {
  ASSERT_NE(Archive().AddFile("gone", "gone", HashKey('h'), kNow, 10, 0), nullptr);
  EXPECT_EQ(RunJob(), "saved archive DB: 1 updated, 0 removed");
  SyncFileEntry* entry = fake_.AddFile("gone", 10, 1, 'h');
  Archive().RemoveRestoredVersion(*entry, Archive().TakeArchivedVersion(*entry));
  ASSERT_NE(Archive().AddFile("new", "new", HashKey('g'), kNow, 20, 0), nullptr);

  ASSERT_TRUE(db_->GetMainDb().Exec("ALTER TABLE deleted_files2 RENAME TO away"));
  EXPECT_EQ(RunJob(), "failed to save archive DB: 1 updated, 1 removed");
  EXPECT_EQ(Archive().GetFlags("new") & SyncTrashFolder::kUnsaved, SyncTrashFolder::kUnsaved);
  db_->GetMainDb().ClearError();
  ASSERT_TRUE(db_->GetMainDb().Exec("ALTER TABLE away RENAME TO deleted_files2"));

  EXPECT_EQ(RunJob(), "saved archive DB: 1 updated, 1 removed");
  EXPECT_EQ(Paths(), "new ");
  EXPECT_EQ(Archive().GetFlags("new") & SyncTrashFolder::kUnsaved, 0);
}

}  // namespace
