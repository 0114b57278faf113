// The trash scan that follows each full scan: logged once at its start and
// once at its end, and its mark never left set, also by a job dropped unrun.

#include "fs/jobs/ScanTrashJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "logging/LogClass.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"

namespace {

size_t CountLines(const LogCapture& log, const std::string& start) {
  LogClass::Instance().Flush();
  const std::vector<std::string> lines = log.Lines();
  return static_cast<size_t>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; }));
}

class ScanTrashJobTest : public testing::Test {
 protected:
  bool Running() {
    bool running = true;
    fixture_.OnCore([&](SyncFilesController& c) { running = c.trashScanRunning; });
    return running;
  }

  LogCapture log_{LogCategory::kFiles};
  ScanFolderFixture fixture_;
};

// Each full scan is followed by exactly one trash scan, which runs its disk
// step and ends.
TEST_F(ScanTrashJobTest, EveryFullScanIsFollowedByOneTrashScan) {
  fixture_.Set(TransferSettings::kFolderRescanIntervalHot, "0");
  const std::string root = fixture_.Root();
  for (size_t scans = 1; scans <= 2; ++scans) {
    SCOPED_TRACE(scans);
    fixture_.RunScan();
    EXPECT_EQ(CountLines(log_, "FC[T]: started trash scan for \"" + root + "\""), scans);
    EXPECT_EQ(CountLines(log_, "FC[T]: scan trash job for path \""), scans);
    EXPECT_EQ(CountLines(log_, "FC[T]: finished trash scan in "), scans);
    EXPECT_FALSE(Running());
  }
}

// A job that never ran (its pool went away) still ends the scan, and one
// that completed does not end it twice.
TEST_F(ScanTrashJobTest, AJobDroppedUnrunStillEndsTheScan) {
  fixture_.OnCore([&](SyncFilesController& c) {
    c.retainedTrashNames.insert("0A0B");
    for (const bool run : {false, true}) {
      SCOPED_TRACE(run);
      log_.Clear();
      c.trashScanRunning = true;
      auto job = std::make_unique<ScanTrashJob>(c, &c.retainedTrashNames, nullptr);
      if (run) {
        EXPECT_EQ(job->GetNextStep(c), BaseEntryJob::PERFORM_DISK);
        EXPECT_TRUE(job->Perform(c));
        EXPECT_TRUE(job->Complete(c));
        EXPECT_TRUE(c.retainedTrashNames.empty());
        EXPECT_FALSE(c.trashScanRunning);
        c.trashScanRunning = true;
      }
      job.reset();
      EXPECT_EQ(c.trashScanRunning, run) << "ended by the destruction only when unrun";
      EXPECT_EQ(CountLines(log_, "FC[T]: finished trash scan in "), 1u);
    }
    c.trashScanRunning = false;
  });
}

}  // namespace
