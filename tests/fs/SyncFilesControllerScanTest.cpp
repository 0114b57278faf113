// Folder scans of a files controller on real pools over a real folder: when
// they run, what they walk, what they leave in the scan history, and the
// trash scan and space check that follow.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/ScheduledTask.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/ScanContext.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/OsFile.h"
#include "logging/LogCategory.h"
#include "logging/LogClass.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/HeldScan.h"
#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/ScanFolderFixture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/linux/FileTimes.h"
#include "util/posix/PosixUtil.h"

namespace {

bool Logged(const LogCapture& log, const std::string& text) {
  LogClass::Instance().Flush();
  return log.Contains(text);
}

// Lines written so far that contain text.
size_t CountLogged(const LogCapture& log, const std::string& text) {
  LogClass::Instance().Flush();
  const std::vector<std::string> lines = log.Lines();
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  });
}

class SyncFilesControllerScanTest : public testing::Test {
 protected:
  FakeMonotonicSeconds clock_;
  LogCapture log_{LogCategory::kFiles};
  ScanFolderFixture fixture_;
};

void MakeFolder(const std::string& path) {
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}
void MakeFile(const std::string& path) {
  ASSERT_TRUE(WriteFileText(path, "x")) << path;
}

// A full periodic scan walks the whole folder, files a finished record, is
// followed by a trash scan, and leaves the next scan one hot interval away.
TEST_F(SyncFilesControllerScanTest, AFullScanWalksTheFolderAndIsFollowedByATrashScan) {
  MakeFolder(fixture_.Path("sub"));
  MakeFile(fixture_.Path("sub/known"));
  MakeFile(fixture_.Path("sub/new"));
  MakeFile(fixture_.Path("top"));
  fixture_.AddEntry("sub", true);
  fixture_.AddEntry("sub/known", false);
  EXPECT_EQ(fixture_.NextScan(), 0) << "never scanned";

  fixture_.RunScan();
  const std::string root = fixture_.Root();
  EXPECT_TRUE(Logged(
      log_, "FC[T]: started periodic scan for \"" + root + "\", reason = \"Agent restart\""));
  EXPECT_TRUE(
      Logged(log_, "FC[T]: finished periodic scan for \"" + root + "\", hot = 0, duration = "));
  EXPECT_TRUE(Logged(log_, "FC[T]: started trash scan for \"" + root + "\""));
  EXPECT_EQ(CountLogged(log_, "FC[T]: finished trash scan in 0s"), 1u);
  EXPECT_EQ(fixture_.Checks(), (std::vector<std::string>{root + "/sub", root + "/sub/known",
                                                         root + "/sub/new", root + "/top"}));
  const std::vector<ScanHistoryRecord> history = fixture_.History();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0].GetStatus(), ScanHistoryRecord::kFinished);
  EXPECT_EQ(history[0].root, root);
  EXPECT_TRUE(history[0].periodic);
  EXPECT_FALSE(history[0].hot);
  EXPECT_EQ(history[0].files, 3);
  EXPECT_EQ(history[0].folders, 1);
  EXPECT_EQ(history[0].size, 3);
  EXPECT_EQ(fixture_.NextScan(), CachedMonotonicSeconds() + 3600);
}

// With the hot interval due first, a scheduled scan is hot: it enters only
// the sub-folders changed within the threshold, and no trash scan follows.
TEST_F(SyncFilesControllerScanTest, AHotScanEntersOnlyRecentlyChangedFoldersAndSkipsTheTrash) {
  for (const char* folder : {"recent", "old", "never"}) {
    MakeFolder(fixture_.Path(folder));
    MakeFile(fixture_.Path(std::string(folder) + "/f"));
    fixture_.AddEntry(folder, true);
  }
  fixture_.OnCore([](SyncFilesController& c) {
    c.FindEntry("recent")->SetSubtreeChangeTime(CachedWallClockSeconds() - 100);
    c.FindEntry("old")->SetSubtreeChangeTime(CachedWallClockSeconds() - 1000);
  });
  fixture_.Set(TransferSettings::kTransferJobRescanHotThreshold, "500");
  fixture_.RunScan();
  const size_t trashScans = CountLogged(log_, "started trash scan");
  EXPECT_EQ(trashScans, 1u);

  fixture_.RunScan();
  EXPECT_TRUE(Logged(log_, "reason = \"By schedule (hot)\""));
  EXPECT_TRUE(Logged(log_, "\", hot = 1, duration = "));
  EXPECT_EQ(CountLogged(log_, "started trash scan"), trashScans) << "no trash scan after hot";
  const std::vector<std::string> checks = fixture_.Checks();
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("recent/f")), 2)
      << "entered by both scans";
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("old/f")), 1);
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("never/f")), 1);
  EXPECT_TRUE(fixture_.History()[0].hot);
}

// With transfer_job_rescan_history_limit 3, four scans leave the three
// newest, newest first; the stored list reads back the same, and a record
// stored while its scan ran reads back aborted by "shutdown".
TEST_F(SyncFilesControllerScanTest, TheHistoryKeepsTheNewestScansAndSurvivesAStoreAndLoad) {
  fixture_.Set(TransferSettings::kTransferJobRescanHistoryLimit, "3");
  const std::vector<std::string> reasons = {"one", "two", "three", "four"};
  for (const std::string& reason : reasons) fixture_.RunScan(true, reason);
  std::vector<ScanHistoryRecord> history = fixture_.History();
  ASSERT_EQ(history.size(), 3u);
  EXPECT_EQ(history[0].reason, "four");
  EXPECT_EQ(history[1].reason, "three");
  EXPECT_EQ(history[2].reason, "two");

  BencEntity config(BENC_DICT);
  fixture_.OnCore([&](SyncFilesController& c) {
    HeldScan running(c, false, "running");
    c.WriteScanHistory(config);
    running.State().finish = nullptr;
  });
  const BencEntity* stored = config.Get("scan_history");
  ASSERT_NE(stored, nullptr);
  ASSERT_EQ(stored->AsList().GetCount(), 4u);
  EXPECT_EQ(stored->AsList().GetDict(0)->GetString("root"), "");

  fixture_.OnCore([&](SyncFilesController& c) {
    // As at the next start, from the stored configuration.
    c.scanHistory.clear();
    c.LoadScanHistory(config);
  });
  const std::vector<ScanHistoryRecord> loaded = fixture_.History();
  ASSERT_EQ(loaded.size(), 4u);
  const auto running = std::find_if(loaded.begin(), loaded.end(),
                                    [](const auto& r) { return r.reason == "running"; });
  ASSERT_NE(running, loaded.end());
  EXPECT_EQ(running->GetStatus(), ScanHistoryRecord::kAborted);
  EXPECT_EQ(running->abortReason, "shutdown");
  for (const ScanHistoryRecord& record : loaded) EXPECT_EQ(record.root, fixture_.Root());
}

// The moment before which the entries hold every change on disk, as the
// next save stores it: the start of the last whole-folder scan that ran to
// its end, to the nanosecond on the clock inode times are stamped with (a
// second taken off made every file written in the second before a start
// count as changed after a restart, and hashed again); a folder loaded
// without entries takes its first whole scan's start as soon as it starts.
// A hot scan moves nothing.
TEST_F(SyncFilesControllerScanTest, AWholeScanVouchesForTheDiskFromItsStartToTheNanosecond) {
  const auto later = [](const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
  };
  const auto toSave = [](SyncFilesController& c) {
    c.OnEntriesSaveWalkStarted(false);
    return c.DiskSeenAtToSave().value_or(timespec{-1, 0});
  };
  fixture_.OnCore([&](SyncFilesController& c) {
    const timespec before = FileTimes::GetStampClock();
    HeldScan first(c, false, "first");
    const timespec after = FileTimes::GetStampClock();
    timespec seen = toSave(c);
    EXPECT_TRUE(later(seen, before) && later(after, seen)) << "while the first scan runs";
    first.End();
    seen = toSave(c);
    EXPECT_TRUE(later(seen, before) && later(after, seen)) << "once it ended";

    const timespec saved{1000, 5};
    c.NoteEntriesSavedAt(saved);
    HeldScan hot(c, true, "hot");
    hot.End();
    seen = toSave(c);
    EXPECT_TRUE(seen.tv_sec == saved.tv_sec && seen.tv_nsec == saved.tv_nsec) << "a hot scan";

    const timespec start = FileTimes::GetStampClock();
    HeldScan whole(c, false, "whole");
    const timespec started = FileTimes::GetStampClock();
    EXPECT_TRUE(later(toSave(c), saved) && !later(toSave(c), start)) << "until it ends";
    whole.End();
    seen = toSave(c);
    EXPECT_TRUE(later(seen, start) && later(started, seen)) << "a whole scan";
  });
}

// A reason that arrives while a periodic scan runs is not eaten by the
// dropped request of that time: the next scan is due at once and carries it.
TEST_F(SyncFilesControllerScanTest, AReasonSetDuringAScanWaitsForTheNextScan) {
  fixture_.RunScan();
  std::vector<std::string> reasons;
  fixture_.OnCore([&](SyncFilesController& c) {
    HeldScan running(c, false, "running");
    c.ForceNextPeriodicScan("IgnoreList change");
    c.RunPeriodicScan(false, "", nullptr);  // dropped: a scan runs
    EXPECT_TRUE(c.pendingRescanReason.has_value());
  });
  EXPECT_EQ(fixture_.NextScan(), 0);
  fixture_.RunScan();
  EXPECT_TRUE(Logged(log_, "reason = \"IgnoreList change\""));
  EXPECT_EQ(fixture_.History()[0].reason, "IgnoreList change");
  EXPECT_FALSE(fixture_.History()[0].hot) << "a waiting reason makes the scan full";
}

// A user's periodic scan aborts the running one, whose record is filed as
// aborted; only scans that ran to their end move the next scan's time.
TEST_F(SyncFilesControllerScanTest, AUsersScanAbortsTheRunningOneWhichSetsNoScanTime) {
  fixture_.RunScan();
  clock_.Advance(100);
  const int32_t firstId = fixture_.History()[0].id;
  fixture_.OnCore([](SyncFilesController& c) {
    HeldScan running(c, false, "running");
    c.RunPeriodicScan(true, "Manually initiated", nullptr);
    EXPECT_EQ(running.State().record.abortReason, "Aborted manually: Manually initiated");
    EXPECT_TRUE(running.State().IsAborted());
  });
  ASSERT_TRUE(WaitFor([&] { return fixture_.History()[0].reason == "Manually initiated"; }));
  fixture_.WaitScanFiled(firstId);
  const std::vector<ScanHistoryRecord> history = fixture_.History();
  EXPECT_EQ(history[0].reason, "Manually initiated");
  EXPECT_TRUE(history[0].user);
  EXPECT_EQ(history[1].reason, "running");
  EXPECT_EQ(history[1].GetStatus(), ScanHistoryRecord::kAborted);
  EXPECT_EQ(CountLogged(log_, "finished periodic scan"), 2u) << "the aborted scan is not logged";
  const int64_t next = fixture_.NextScan();
  EXPECT_EQ(next, clock_.Now() + 3600);

  clock_.Advance(50);
  fixture_.OnCore([](SyncFilesController& c) {
    HeldScan cut(c, false, "cut short");
    cut.State().record.SetStatus(ScanHistoryRecord::kAborted);
  });
  EXPECT_EQ(fixture_.History()[0].GetStatus(), ScanHistoryRecord::kAborted);
  EXPECT_EQ(fixture_.NextScan(), next) << "an aborted scan postpones nothing";
}

// A forced scan of a sub-path walks that folder alone in queue class 4 and
// leaves the next full scan where it was.
TEST_F(SyncFilesControllerScanTest, AForcedScanWalksOnlyItsPathAndKeepsTheFullScanTime) {
  MakeFolder(fixture_.Path("sub"));
  MakeFile(fixture_.Path("sub/a"));
  MakeFile(fixture_.Path("other"));
  fixture_.AddEntry("sub", true);
  fixture_.RunScan();
  const int64_t next = fixture_.NextScan();
  const size_t before = fixture_.Checks().size();
  clock_.Advance(10);

  std::vector<uint32_t> classes;
  const int32_t fullId = fixture_.History()[0].id;
  fixture_.OnCore([&](SyncFilesController& c) {
    // The root held, so that the forced job is seen waiting.
    c.GetJobTree().Lock(PathVector('/'));
    c.ForceScan("sub", "Manually initiated");
    c.ForEachWaitingJob([&](const BaseEntryJob& job, const QueueJobParams&) {
      if (std::string(job.GetName()) == "ScanFolderJob") classes.push_back(job.GetPriority());
    });
    c.GetJobTree().Unlock(PathVector('/'));
    c.QueueEntryJob(nullptr);
  });
  EXPECT_EQ(classes, std::vector<uint32_t>{4});
  fixture_.WaitScanFiled(fullId);
  std::vector<std::string> checks = fixture_.Checks();
  EXPECT_EQ(checks.size(), before + 1);
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("sub/a")), 2);
  const ScanHistoryRecord forced = fixture_.History()[0];
  EXPECT_EQ(forced.root, fixture_.Path("sub"));
  EXPECT_FALSE(forced.periodic);
  EXPECT_TRUE(forced.user);
  EXPECT_EQ(fixture_.NextScan(), next);
  EXPECT_FALSE(Logged(log_, "periodic scan for \"" + fixture_.Path("sub")));
}

// Paths that leave the folder, by their text or through a link, are refused
// and logged; nothing is scanned.
TEST_F(SyncFilesControllerScanTest, AForcedScanRefusesPathsThatLeaveTheFolder) {
  MakeFolder(fixture_.Path("sub"));
  ASSERT_EQ(symlink("/etc", fixture_.Path("out").c_str()), 0);
  for (const char* path :
       {"../x", "/etc", "sub/../..", "sub//x", "./sub", "sub/.", "out", "out/passwd"}) {
    SCOPED_TRACE(path);
    fixture_.OnCore([&](SyncFilesController& c) { c.ForceScan(path, "Manually initiated"); });
    EXPECT_TRUE(Logged(log_, std::string("FC[T]: refusing to scan path \"") + path + "\""));
  }
  EXPECT_TRUE(fixture_.History().empty());
  EXPECT_TRUE(fixture_.Checks().empty());
  bool allowed = false;
  fixture_.OnCore([&](SyncFilesController& c) { allowed = c.IsScannablePath("sub"); });
  EXPECT_TRUE(allowed);
}

// Each listing pass takes at least one name, also with no time for a pass
// at all: a folder listed over many passes still ends.
TEST_F(SyncFilesControllerScanTest, EveryListingPassAdvancesEvenWithoutATimeSlice) {
  fixture_.Set(TransferSettings::kFsIndexingFlagDelay, "0");
  for (int i = 0; i < 20; ++i) MakeFile(fixture_.Path("f" + std::to_string(i)));
  fixture_.RunScan();
  EXPECT_EQ(fixture_.Checks().size(), 20u);
  EXPECT_EQ(fixture_.History()[0].files, 20);
}

// Known children missing from a listing are removed only once the drive is
// seen again; with the folder root gone, as when a mount disappears, none is.
TEST_F(SyncFilesControllerScanTest, MissingChildrenWaitForTheDriveBeforeTheirRemoval) {
  MakeFolder(fixture_.Path("sub"));
  fixture_.AddEntry("sub", true);
  fixture_.AddEntry("sub/gone", false);
  fixture_.AddEntry("sub/also", false);
  fixture_.RunScan();
  EXPECT_TRUE(Logged(log_, "will verify that drive is mounted before proceeding path"));
  const std::vector<std::string> checks = fixture_.Checks();
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("sub/gone")), 1);
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("sub/also")), 1);

  // The listing of a folder that is there is empty, but the root is gone by
  // the time the drive is checked.
  std::shared_ptr<SyncFilesController::ListingMap> listing =
      std::make_shared<SyncFilesController::ListingMap>();
  const std::string moved = fixture_.Root() + ".moved";
  fixture_.OnCore([&](SyncFilesController& c) {
    (*listing)["gone"] =
        SyncFilesController::ListedChild{FileEntryWeakPtr(c.FindEntry("sub/gone")), false};
    ASSERT_EQ(rename(fixture_.Root().c_str(), moved.c_str()), 0);
    CoUtil::Scheduler scheduler(UINT64_MAX);
    auto task = c.ProcessListedFolder(ScanContext(), FileEntryWeakPtr(c.FindEntry("sub")), listing,
                                      false, scheduler);
    EXPECT_TRUE(task.IsDone());
  });
  fixture_.OnCore([](SyncFilesController& c) { c.QueueEntryJob(nullptr); });
  fixture_.RunScan();  // the root is gone: nothing listed, nothing removed
  EXPECT_EQ(fixture_.Checks(), checks);
  ASSERT_EQ(rename(moved.c_str(), fixture_.Root().c_str()), 0);
}

// The age window decides which missing children a scan removes: with
// scanner_max_file_age 3600, one changed two hours ago stays, one changed
// ten minutes ago goes.
TEST_F(SyncFilesControllerScanTest, OnlyMissingChildrenInsideTheAgeWindowAreRemoved) {
  fixture_.Set(TransferSettings::kScannerMaxFileAge, "3600");
  MakeFolder(fixture_.Path("sub"));
  fixture_.AddEntry("sub", true);
  fixture_.AddEntry("sub/old", false);
  fixture_.AddEntry("sub/recent", false);
  fixture_.OnCore([](SyncFilesController& c) {
    c.FindEntry("sub/old")->SetMTime(CachedWallClockSeconds() - 7200);
    c.FindEntry("sub/recent")->SetMTime(CachedWallClockSeconds() - 600);
  });
  fixture_.RunScan();
  const std::vector<std::string> checks = fixture_.Checks();
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("sub/recent")), 1);
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("sub/old")), 0);
}

// Reports list the history, then the live scans: a running periodic scan
// behind a forced one of a higher queue class shows as waiting, and every
// running scan as aborted once the controller stops.
TEST_F(SyncFilesControllerScanTest, ReportsShowLiveScansWaitingBehindForcedOnes) {
  fixture_.RunScan();
  fixture_.OnCore([](SyncFilesController& c) {
    HeldScan periodic(c, false, "running");
    auto forced = std::make_shared<SharedScanState>();
    forced->record.SetStatus(ScanHistoryRecord::kRunning);
    forced->record.queuePriority = 4;
    forced->record.hasQueuePriority = true;
    c.liveScans.push_back(forced);
    std::vector<ScanHistoryRecord> report = c.GetScanHistory();
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[0].GetStatus(), ScanHistoryRecord::kFinished);
    EXPECT_EQ(report[1].GetStatus(), ScanHistoryRecord::kWaiting);
    EXPECT_EQ(report[2].GetStatus(), ScanHistoryRecord::kRunning);
    EXPECT_EQ(periodic.State().record.GetStatus(), ScanHistoryRecord::kRunning)
        << "waiting is never set on a live record";
    c.Stop();
    report = c.GetScanHistory();
    EXPECT_EQ(report[1].GetStatus(), ScanHistoryRecord::kAborted);
    EXPECT_EQ(report[2].GetStatus(), ScanHistoryRecord::kAborted);
    periodic.State().finish = nullptr;
  });
}

// The unused-files space check after a trash scan: watermarks 90 and 70 of
// a capacity of 1,000,000 bytes.
TEST_F(SyncFilesControllerScanTest, TheSpaceCheckAsksToFreeDownToTheLowWatermark) {
  const struct {
    const char* name;
    uint64_t used;
    const char* high;
    const char* low;
    uint64_t capacity;
    std::vector<uint64_t> requests;
  } cases[] = {
      {"below the high watermark", 899999, "90", "70", 1000000, {}},
      {"at the high watermark", 900000, "90", "70", 1000000, {200000}},
      {"above it", 950000, "90", "70", 1000000, {250000}},
      {"high watermark 0", 950000, "0", "0", 1000000, {}},
      {"high watermark above 100", 950000, "101", "70", 1000000, {}},
      {"low above high", 950000, "80", "90", 1000000, {}},
      {"capacity unknown", 950000, "90", "70", 0, {}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    fixture_.Set(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent, test.high);
    fixture_.Set(TransferSettings::kTransferJobUnusedFilesCleanupLowWatermarkPercent, test.low);
    fixture_.OnCore([&](SyncFilesController& c) {
      fixture_.Strategy().capacity = test.capacity;
      fixture_.Strategy().requests.clear();
      c.CheckUnusedFilesSpace(test.used);
      EXPECT_EQ(fixture_.Strategy().requests, test.requests);
      EXPECT_EQ(c.lastUsedSize, test.used);
    });
  }
}

// An entry may be taken or removed by a scan when its age lies within the
// two settings (0: no bound); a future time counts as age 0.
TEST_F(SyncFilesControllerScanTest, TheAgeWindowComparesAges) {
  const struct {
    const char* min;
    const char* max;
    int64_t age;
    bool inside;
  } cases[] = {
      {"0", "0", 100000, true},    {"0", "3600", 600, true},    {"0", "3600", 7200, false},
      {"0", "3600", -50, true},    {"600", "0", 300, false},    {"600", "0", 100000, true},
      {"600", "3600", 1200, true}, {"600", "3600", 3600, true}, {"600", "3600", 3601, false},
      {"600", "3600", 599, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.min) + " " + test.max + " " + std::to_string(test.age));
    fixture_.Set(TransferSettings::kScannerMinFileAge, test.min);
    fixture_.Set(TransferSettings::kScannerMaxFileAge, test.max);
    fixture_.OnCore([&](SyncFilesController& c) {
      EXPECT_EQ(c.IsWithinScannerAgeWindow(CachedWallClockSeconds() - test.age), test.inside);
    });
  }
}

// A folder whose root lies in a folder of the test's own, so that the root
// can be moved away, with its mutex file written and the folder's tasks made.
class PeriodicMutexCheckTest : public testing::Test {
 protected:
  PeriodicMutexCheckTest() {
    fixture_.OnCore([&](SyncFilesController& c) {
      const std::string prefs = fixture_.Path(".sync");
      ASSERT_EQ(mkdir(prefs.c_str(), 0700), 0);
      c.GetShare().serviceFolderPath = prefs;
      c.mutexFile = std::make_shared<SyncMutexFile>(
          c.settings, fixture_.Root(), prefs,
          FSBridge(std::make_shared<FSBridgeImpl>(fixture_.Root())), ByteVector("share-T", 7), 1,
          false, std::weak_ptr<ErrorHandler>(), ".0001", std::nullopt, true, false);
      ASSERT_EQ(c.mutexFile->GetError(), SE_NO_ERROR);
      c.InitTasks();
    });
  }
  static std::string MakeRoot(const TempFolder& parent) {
    const std::string root = parent / "R";
    EXPECT_EQ(mkdir(root.c_str(), 0755), 0);
    return root;
  }
  SYNC_ERROR StorageError() {
    SYNC_ERROR error = SE_NO_ERROR;
    fixture_.OnCore([&](SyncFilesController& c) { error = c.GetStorageError(false); });
    return error;
  }

  FakeMonotonicSeconds clock_;
  LogCapture log_{LogCategory::kFiles | LogCategory::kNetwork};
  TempFolder parent_;
  ScanFolderFixture fixture_{MakeRoot(parent_)};
};

// Every periodic scan arms the mutex check, which runs at once when its
// interval has passed: a root moved away between two scans is found by the
// check of the second, and the folder has its storage error.
TEST_F(PeriodicMutexCheckTest, EachScanChecksTheMutexFileAndAVanishedRootIsAStorageError) {
  fixture_.RunScan();
  ASSERT_TRUE(WaitFor([&] {
    return Logged(log_, "ScheduledTask: \"CheckMutex\" invoked: immediately, reason:periodic");
  }));
  ASSERT_TRUE(WaitFor([&] { return Logged(log_, "started trash scan"); }));
  EXPECT_EQ(StorageError(), SE_NO_ERROR);

  const std::string moved = parent_ / "R.moved";
  ASSERT_EQ(rename(fixture_.Root().c_str(), moved.c_str()), 0);
  clock_.Advance(60);
  fixture_.RunScan();
  EXPECT_TRUE(WaitFor([&] {
    return CountLogged(log_, "\"CheckMutex\" invoked: immediately, reason:periodic") == 2;
  }));
  EXPECT_TRUE(WaitFor([&] { return StorageError() != SE_NO_ERROR; }))
      << "the second scan's check finds the root gone";
}

// A failed check arms its task again for one interval after its start; that
// firing must reach the storage. The mutex file paces its own checks with the
// same interval, and a check exactly one interval after the last was skipped
// there: every other firing did nothing and a folder whose storage came back
// (a root restored, a cloud folder given its credentials) kept its error for
// two intervals.
TEST_F(PeriodicMutexCheckTest, TheFiringAfterAFailedCheckChecksAgainAndClearsTheError) {
  ScheduledTask* task = nullptr;
  int64_t interval = 0;
  fixture_.OnCore([&](SyncFilesController& c) {
    task = &c.checkMutexTask->GetTask();
    interval = c.settings->GetInt(TransferSettings::kMutexFileCheckInterval);
  });
  const auto settled = [&] {
    bool idle = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      idle = c.checkMutexTask->GetActiveWorkers() == 0 && task->IsArmed();
    });
    return idle;
  };

  const std::string moved = parent_ / "R.moved";
  ASSERT_EQ(rename(fixture_.Root().c_str(), moved.c_str()), 0);
  clock_.Advance(60);
  fixture_.OnCore([&](SyncFilesController&) {
    task->RunNow("test");
    task->OnRunRequest();
  });
  ASSERT_TRUE(WaitFor([&] { return StorageError() != SE_NO_ERROR; }));
  ASSERT_TRUE(WaitFor(settled)) << "the failed check arms its task again";

  ASSERT_EQ(rename(moved.c_str(), fixture_.Root().c_str()), 0);
  for (int64_t second = 1; second <= interval; ++second) {
    clock_.Advance(1);
    fixture_.OnCore([&](SyncFilesController&) { task->OnTick(); });
  }
  EXPECT_TRUE(WaitFor([&] { return StorageError() == SE_NO_ERROR; }))
      << "the first firing one interval after the failure checks the storage";
}

// New cloud credentials check a failed folder's storage at once, without
// waiting for the task's interval: a folder started before its credentials
// starts as soon as they are given. A folder without a storage error is left
// to its interval.
TEST_F(PeriodicMutexCheckTest, NewCredentialsCheckAFailedStorageAtOnce) {
  ScheduledTask* task = nullptr;
  fixture_.OnCore([&](SyncFilesController& c) { task = &c.checkMutexTask->GetTask(); });
  const auto credentialsGiven = [&] {
    fixture_.OnCore([&](SyncFilesController& c) {
      c.OnCloudCredentialsChanged();
      task->OnRunRequest();
    });
  };
  credentialsGiven();
  EXPECT_FALSE(Logged(log_, "reason:credentials changed")) << "nothing failed";

  const std::string moved = parent_ / "R.moved";
  ASSERT_EQ(rename(fixture_.Root().c_str(), moved.c_str()), 0);
  clock_.Advance(60);
  fixture_.OnCore([&](SyncFilesController&) {
    task->RunNow("test");
    task->OnRunRequest();
  });
  ASSERT_TRUE(WaitFor([&] { return StorageError() != SE_NO_ERROR; }));
  ASSERT_TRUE(WaitFor([&] {
    bool idle = false;
    fixture_.OnCore(
        [&](SyncFilesController& c) { idle = c.checkMutexTask->GetActiveWorkers() == 0; });
    return idle;
  }));

  // The storage is back within the same second: only the credentials' check
  // can find it.
  ASSERT_EQ(rename(moved.c_str(), fixture_.Root().c_str()), 0);
  credentialsGiven();
  EXPECT_TRUE(WaitFor([&] { return StorageError() == SE_NO_ERROR; }))
      << "the check the credentials ran finds the storage back";
  EXPECT_TRUE(Logged(log_, "reason:credentials changed"));
}

// A folder that cannot be listed: run as an ordinary user, since the
// superuser lists any folder. The disabled test below is what it runs.
TEST(SyncFilesControllerScanAsUserTest, AnUnreadableFolderKeepsItsChildrenAndIsMarked) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to switch to another user";
  TempFolder folder;
  ASSERT_EQ(chmod(folder.Path().c_str(), 0777), 0);
  const ScopedEnv fixture("QM_SCAN_OTHER_USER_FOLDER", folder.Path().c_str());
  const ToolResult result = RunThisProgramAsNobody("ScanAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(ScanAsAnotherUser, DISABLED_UnreadableFolder) {
  const char* parent = getenv("QM_SCAN_OTHER_USER_FOLDER");
  ASSERT_NE(parent, nullptr);
  ASSERT_NE(geteuid(), 0u);
  const std::string root = std::string(parent) + "/R";
  MakeFolder(root);
  MakeFolder(root + "/sub");
  MakeFile(root + "/sub/a");
  MakeFile(root + "/sub/b");
  LogCapture log(LogCategory::kFiles);
  ScanFolderFixture fixture(root);
  SyncFileEntry* sub = fixture.AddEntry("sub", true);
  fixture.AddEntry("sub/a", false);
  fixture.AddEntry("sub/b", false);
  fixture.Set(TransferSettings::kFolderRescanIntervalHot, "0");

  ASSERT_EQ(chmod((root + "/sub").c_str(), 0), 0);
  fixture.RunScan();
  EXPECT_TRUE(Logged(log, "FC[T]: scan folder job for path \"" + root + "/sub\" failed, error = "));
  EXPECT_EQ(fixture.ErrorNames(sub), std::vector<std::string>{"12"});
  EXPECT_EQ(fixture.History()[0].failedFolders, 1);
  uint32_t inError = 0;
  fixture.OnCore([&](SyncFilesController& c) { inError = c.entriesWithErrors; });
  EXPECT_EQ(inError, 1u) << "the unreadable folder is an entry in error";
  const std::vector<std::string> checks = fixture.Checks();
  EXPECT_EQ(std::count(checks.begin(), checks.end(), root + "/sub/a"), 0) << "kept, not removed";

  ASSERT_EQ(chmod((root + "/sub").c_str(), 0755), 0);
  fixture.RunScan();
  EXPECT_TRUE(fixture.ErrorNames(sub).empty());
  EXPECT_EQ(fixture.History()[0].failedFolders, 0);
  fixture.OnCore([&](SyncFilesController& c) { inError = c.entriesWithErrors; });
  EXPECT_EQ(inError, 0u);
}

}  // namespace
