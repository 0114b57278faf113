/*
 * Checks how archived event logs are indexed by job id and hour, expired, and moved out of their
 * legacy places. The tests write small files or report paths directly, then run the scan job's
 * Execute and Complete in turn; the queries read the index that Complete merges in. Times come
 * from the file names and not from the files, so a fixed core time makes the expected ages exact.
 * A separate faked monotonic clock drives the interval of the retention pass.
 */
#include "core/TransferEventsArchiveController.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/MigrateScriptLogsJob.h"
#include "core/ScanForEventLogsJob.h"
#include "core/SettingsRecords.h"
#include "fs/util/OsFile.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/StorageFolder.h"
#include "support/TempFolder.h"

namespace {

// This lies 800 seconds past a full hour, whose start is 1699999200, so rounding to the hour is
// visible in the results.
constexpr int64_t kNow = 1700000000;
// 30 days of history plus one hour of grace, 2595600 seconds; the 30 matches the setting that the
// fixture stores.
constexpr int64_t kLimit = 30 * 86400 + 3600;

// Despite its name, hour may be any second: the tests pass unrounded times to see them rounded by
// the code.
std::string Name(int64_t hour, const std::string& key = "ab12") {
  return "events_log_" + key + "_" + std::to_string(hour) + ".txt.3.zip";
}

// An events folder written by the test and a controller without a disk pool:
// the jobs run here, on the test's thread, at a fixed core time.
class TransferEventsArchiveTest : public testing::Test {
 protected:
  TransferEventsArchiveTest() : events_(TransferEventsArchiveController::GetEventsFolder()) {
    // The core time is global, so it is set anew for each test; one of them moves it forward.
    CoreClock::wallTime.store(kNow);
    savedLimit_ = CoreSettings().history_time_limit.load();
    CoreSettings().history_time_limit.store(30);
    OsFile::CreateDirectories(events_ + "/");
  }
  // The history limit is global too and is put back for the tests that follow.
  ~TransferEventsArchiveTest() override { CoreSettings().history_time_limit.store(savedLimit_); }

  std::string Write(const std::string& folder, const std::string& name) {
    // An empty folder name puts the file directly into the events folder, a place from which the
    // scan takes nothing.
    const std::string dir = events_ + (folder.empty() ? "" : "/" + folder);
    OsFile::CreateDirectories(dir + "/");
    const std::string path = dir + "/" + name;
    FILE* file = fopen(path.c_str(), "w");
    fputs("zip", file);
    fclose(file);
    return path;
  }
  void Scan() {
    ScanForEventLogsJob job(controller_, events_);
    // Execute has to come before Complete, which hands the findings to the controller. A failed
    // assertion here leaves just this method, and the calling test goes on.
    ASSERT_TRUE(job.Execute());
    ASSERT_TRUE(job.Complete());
  }

  // Members are built in the order of declaration, so the storage folder has to stand before
  // events_, whose path is asked for during construction.
  StorageFolder storage_;
  FakeMonotonicSeconds monotonic_;
  const std::string events_;
  int64_t savedLimit_ = 30;
  std::shared_ptr<TransferEventsArchiveController> controller_ =
      std::make_shared<TransferEventsArchiveController>();
};

TEST_F(TransferEventsArchiveTest, NamesAndPlacesThatTheScanIndexes) {
  struct Case {
    const char* name;
    const char* folder;
    const char* file;
    const char* key;  // where it is indexed, null for nowhere
    int64_t hour;
  };
  const Case cases[] = {
      {"an archive in a transfer's folder", "t1", "events_log_ab12_1700000000.txt.3.zip", "ab12",
       1699999200},
      {"an underscore in the key", "t1", "events_log_a_b_1700000000.zip", nullptr, 0},
      {"a legacy archive in its folder", "legacy script logs",
       "transfer_job_log_cd34.txt.1699990000.zip", "cd34", 1699988400},
      {"a legacy archive elsewhere", "t2", "transfer_job_log_ef56.txt.1699990000.zip", nullptr, 0},
      {"an archive directly in the events folder", "", "events_log_gh78_1700000000.zip", nullptr,
       0},
  };
  std::vector<std::string> paths;
  // The paths are stored in the order of the cases, so one index serves both below.
  for (const Case& c : cases) paths.push_back(Write(c.folder, c.file));
  Scan();
  ASSERT_TRUE(controller_->IsReady());
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    if (c.key == nullptr) {
      // These are the keys under which the rejected files could wrongly turn up; "a" is what a cut
      // at the first underscore would make of "a_b".
      for (const char* key : {"a", "ef56", "gh78"}) {
        for (const std::string& found : controller_->GetAllLogs(key)) EXPECT_NE(found, paths[i]);
      }
      continue;
    }
    // Both ends of the range count, so a range from an hour to itself finds the archive of that
    // hour.
    EXPECT_EQ(controller_->GetLogsInRange(c.key, c.hour, c.hour),
              std::vector<std::string>{paths[i]});
    EXPECT_TRUE(controller_->GetLogsInRange(c.key, c.hour + 3600, c.hour + 7200).empty());
  }
}

TEST_F(TransferEventsArchiveTest, TheScanDeletesWhatIsOlderThanTheLimitAndAnHour) {
  // An age of exactly the limit is expired, and one second less is kept. Both times fall into the
  // same hour, so the decision rests on the exact second and not on the rounded hour.
  const std::string expired = Write("t", Name(kNow - kLimit));
  const std::string kept = Write("t", Name(kNow - kLimit + 1, "cd34"));
  const std::string future = Write("t", Name(kNow + 7200, "ef56"));
  Scan();
  EXPECT_FALSE(OsFile::Exists(expired.c_str()));
  EXPECT_TRUE(OsFile::Exists(kept.c_str()));
  EXPECT_TRUE(OsFile::Exists(future.c_str()));
  EXPECT_TRUE(controller_->GetAllLogs("ab12").empty());
  EXPECT_EQ(controller_->GetAllLogs("cd34"), std::vector<std::string>{kept});
  EXPECT_EQ(controller_->GetAllLogs("ef56"), std::vector<std::string>{future});
}

// A transfer's live report of an archive rounds its hour as the scan does,
// also when it arrives before the scan's result.
TEST_F(TransferEventsArchiveTest, ReportedArchivesAnswerDayAndRangeQueriesAfterTheMerge) {
  // The start of the day in UTC, 1699920000; kNow is 80000 seconds into it, so hours 3 and 5 are
  // already past.
  const int64_t day = kNow - kNow % 86400;
  const std::string early = events_ + "/t/" + Name(day + 3 * 3600 + 1234);
  const std::string late = events_ + "/t/" + Name(day + 5 * 3600 + 17);
  // Neither archive is written to disk, so the scan cannot find them: the one reported before it
  // survives only if the merge keeps earlier reports.
  controller_->AddArchivedLog("ab12", early);
  Scan();
  controller_->AddArchivedLog("ab12", late);
  // The mask has one bit for each hour of the day: bit 3 finds the archive from 03:20:34, and
  // 0xFFFFFF covers all 24 hours.
  EXPECT_EQ(controller_->GetLogsForDay("ab12", kNow, 1u << 3), std::vector<std::string>{early});
  EXPECT_EQ(controller_->GetLogsForDay("ab12", kNow, 1u << 5), std::vector<std::string>{late});
  EXPECT_EQ(controller_->GetLogsForDay("ab12", kNow, 0xFFFFFF),
            (std::vector<std::string>{early, late}));
  EXPECT_TRUE(controller_->GetLogsForDay("ab12", kNow, 1).empty());
  // The archive is from second 17 of the hour and the range covers second 100 alone; it is found
  // because both are rounded down to the hour.
  EXPECT_EQ(controller_->GetLogsInRange("ab12", day + 5 * 3600 + 100, day + 5 * 3600 + 100),
            std::vector<std::string>{late});
  LogCapture capture;
  // An empty mask is a caller's mistake: it is logged as a failed assertion, but the call still
  // returns an empty list.
  EXPECT_TRUE(controller_->GetLogsForDay("ab12", kNow, 0).empty());
  EXPECT_TRUE(capture.Contains("assert failed"));
}

// A console's job id is any text: its logs' names carry it as letters,
// digits and '-' alone, in a name short enough to write (an id of letters and
// digits as it stands, as stored logs have it), and its archives, reported or
// scanned, answer the queries by that id, each id's its own.
TEST_F(TransferEventsArchiveTest, AnyJobIdNamesItsLogsAndFindsThemAgain) {
  // The long ids come in pairs that differ only in their last character, so a key made by cutting
  // the id short would give both the same name.
  const std::string ids[] = {
      "ab12",
      "transfer-rw-0",
      "x/../../y",
      "..",
      "a_b",
      "a b\t\n",
      "caf\xc3\xa9",
      std::string("n\x01\x7f\xff", 4),
      std::string(300, 'a'),
      std::string(299, 'a') + "-",
      std::string(300, '-'),
      std::string(299, '-') + "a",
  };
  std::set<std::string> keys;
  std::vector<std::string> paths;
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.substr(0, 40));
    const std::string key = TransferEventsArchiveController::EventLogFileKey(id);
    EXPECT_TRUE(keys.insert(key).second) << key;
    EXPECT_LE(key.size(), TransferEventsArchiveController::kMaxFileKey);
    EXPECT_EQ(
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-"),
        std::string::npos)
        << key;
    // Of the ids listed, this holds for "ab12" alone; the long run of 'a' is excluded by its
    // length.
    if (id.size() < 100 && id.find_first_not_of("ab12") == std::string::npos) {
      EXPECT_EQ(key, id);
    }
    paths.push_back(Write("t", Name(kNow, key)));
    LogCapture capture;
    // The report passes the id while the file name carries the key made from it; the controller
    // has to see that they belong together, or it logs a failed assertion.
    controller_->AddArchivedLog(id, paths.back());
    EXPECT_FALSE(capture.Contains("assert failed"));
  }
  Scan();
  // This second controller receives no reports, so its answers come from the scan of the disk
  // alone.
  const auto scanned = std::make_shared<TransferEventsArchiveController>();
  ScanForEventLogsJob job(scanned, events_);
  ASSERT_TRUE(job.Execute());
  ASSERT_TRUE(job.Complete());
  for (size_t i = 0; i < std::size(ids); ++i) {
    SCOPED_TRACE(ids[i].substr(0, 40));
    // Each archive was both reported and scanned, so a single path in the answer also shows that
    // the merge adds no duplicates.
    EXPECT_EQ(controller_->GetAllLogs(ids[i]), std::vector<std::string>{paths[i]});
    EXPECT_EQ(scanned->GetLogsInRange(ids[i], kNow, kNow), std::vector<std::string>{paths[i]});
  }
}

TEST_F(TransferEventsArchiveTest, WaitingRequestsRunOnceAtTheMergeTheLastOfAKeyOnly) {
  std::vector<std::string> ran;
  controller_->CallWhenReady("upload", [&] { ran.push_back("first"); });
  // A second request under the same key replaces the first, which then never runs.
  controller_->CallWhenReady("upload", [&] { ran.push_back("second"); });
  controller_->CallWhenReady("cancelled", [&] { ran.push_back("cancelled"); });
  controller_->CancelWhenReady("cancelled");
  EXPECT_TRUE(ran.empty());
  Scan();
  EXPECT_EQ(ran, std::vector<std::string>{"second"});
  // Once the index is merged, a request runs at once, inside the call itself.
  controller_->CallWhenReady("now", [&] { ran.push_back("now"); });
  EXPECT_EQ(ran, (std::vector<std::string>{"second", "now"}));
}

TEST_F(TransferEventsArchiveTest, TheFirstRetentionPassRunsADayAfterTheMerge) {
  const std::string path = Write("t", Name(kNow - 3600));
  Scan();
  // The archive expires with the clock; the pass waits for its day.
  CoreClock::wallTime.store(kNow + kLimit);
  // By core time the archive has already expired, but the pass is timed by the monotonic clock: at
  // 86399 seconds the call does nothing, and one second later it removes the archive.
  monotonic_.Advance(86399);
  controller_->RemoveExpiredLogs();
  EXPECT_EQ(controller_->GetAllLogs("ab12"), std::vector<std::string>{path});
  monotonic_.Advance(1);
  controller_->RemoveExpiredLogs();
  EXPECT_TRUE(controller_->GetAllLogs("ab12").empty());
}

TEST_F(TransferEventsArchiveTest, TheMigrationMovesOnlyLiveParsableLegacyArchives) {
  TempFolder old;
  const std::string live = old.Write("transfer_job_log_cd34.txt.1699990000.zip", "zip");
  const std::string expired =
      old.Write("transfer_job_log_ef56.txt." + std::to_string(kNow - kLimit) + ".zip", "zip");
  const std::string unparsable = old.Write("transfer_job_log_x.zip", "zip");
  // The last path does not exist, and the job still has to succeed: one bad entry must not stop
  // the others from moving.
  MigrateScriptLogsJob job({{"1", live}, {"2", expired}, {"3", unparsable}, {"4", old / "gone"}},
                           events_);
  ASSERT_TRUE(job.Execute());
  EXPECT_FALSE(OsFile::Exists(live.c_str()));
  EXPECT_TRUE(OsFile::Exists(
      (events_ + "/legacy script logs/transfer_job_log_cd34.txt.1699990000.zip").c_str()));
  // Expired and unparsable archives are left where they are, neither moved nor deleted.
  EXPECT_TRUE(OsFile::Exists(expired.c_str()));
  EXPECT_TRUE(OsFile::Exists(unparsable.c_str()));
  Scan();
  // The moved archive is found under its key because the scan accepts legacy names in the legacy
  // folder.
  EXPECT_EQ(controller_->GetAllLogs("cd34").size(), 1u);
}

}  // namespace
