/*
 * Feeds hand-made write samples to a report and compares the texts and rates that come out. The
 * fixture holds the parameters, the writers and the status, and passes their addresses or shared
 * pointers to Begin, so a test can go on changing them afterwards. A Report call normally turns
 * the samples recorded since the last snapshot into one row and one progress line; a final call
 * adds the stop reason, averages and extremes. Sample times are passed in as numbers, so the rates
 * are exact; the printed start and stop times are matched by their first digits.
 */
#include "orx/DiskWriteTestReport.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "orx/DeleteFilesWorkerJob.h"
#include "orx/DiskWriteTestStatus.h"
#include "orx/JobWriteStats.h"
#include "orx/TestFileManager.h"
#include "orx/TestFolder.h"
#include "orx/TestFolders.h"
#include "support/TempFolder.h"

namespace {

// Sample times are in nanoseconds, so 1000 * kMs is one second.
constexpr int64_t kMs = 1000000;

// One report over writers whose figures the test records by hand, with the
// texts it sends.
struct ReportFixture {
  explicit ReportFixture(int writerCount) {
    params.threadCount = 8;
    params.blockSize = 65536;
    params.fileSize = 1048576;
    params.fileCount = 3;
    params.unbuffered = true;
    for (int i = 1; i <= writerCount; ++i) writers.push_back(std::make_shared<JobWriteStats>(i));
    status->Reset();
    report.Begin(&params, &writers, status, nullptr, spaceLimit);
  }

  // Swapping empties the list, so each call returns what was sent since the one before; tests use
  // it to discard lines they do not check.
  std::vector<std::string> Take() {
    std::vector<std::string> taken;
    taken.swap(sent);
    return taken;
  }

  DiskWriteTestParams params;
  std::vector<std::shared_ptr<JobWriteStats>> writers;
  std::shared_ptr<DiskWriteTestStatus> status = std::make_shared<DiskWriteTestStatus>();
  std::string spaceLimit;
  std::vector<std::string> sent;
  // The callback keeps this, so a fixture must stay where it was built. sent stands above report
  // and is therefore ready before it and destroyed after it.
  DiskWriteTestReport report{[this](const std::string& text) { sent.push_back(text); }};
};

}  // namespace

TEST(DiskWriteTestReportTest, StartBlockAndProgressLineFromBusyTime) {
  ReportFixture test(1);
  // 50 MiB in 0.5 s of recorded write time: 100 MiB/s, however far apart the
  // samples are.
  test.writers[0]->AddSample(25ULL << 20, 2, 0, 250 * kMs);
  test.writers[0]->AddSample(25ULL << 20, 2, 600 * kMs, 850 * kMs);
  test.report.Report(false);
  const std::vector<std::string> lines = test.Take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Starting Disk Write Performance Test");
  EXPECT_EQ(lines[1].rfind("Start Time: 20", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2],
            "Test Parameters: Thread Count: 8; Write Block Size: 64.0 kB; File Size: 1.0 MB; File "
            "Count: 3; Buffered: false");
  EXPECT_EQ(lines[3],
            "Total Written: 50.0 MB, Total IOs: 4, Write Speed: 100.0 MBps, IO Speed: 8.0 IOPS");
  EXPECT_FALSE(test.writers[0]->HasNewData()) << "the sample took a snapshot";
}

TEST(DiskWriteTestReportTest, OverlappingWritesCountOnceAndIdleSamplesCountAsZero) {
  ReportFixture test(2);
  test.writers[0]->AddSample(1000, 1, 0, 400 * kMs);
  test.writers[1]->AddSample(1000, 1, 200 * kMs, 500 * kMs);
  // The two intervals cover 0 to 500 ms together, 0.5 s and not the 0.7 s of their sum; 2000 bytes
  // over that give 4000 per second.
  test.report.Report(false);
  ASSERT_EQ(test.report.Samples().size(), 1u);
  EXPECT_DOUBLE_EQ(test.report.Samples()[0].seconds, 0.5);
  EXPECT_DOUBLE_EQ(test.report.Samples()[0].bytesPerSecond, 4000.0);

  test.Take();
  test.report.Report(false);
  ASSERT_EQ(test.report.Samples().size(), 2u) << "a sample without new data still counts";
  // 2000 / 1024 is 1.953, and the text cuts it to 1.9 where rounding would give 2.0.
  EXPECT_EQ(test.Take().back(),
            "Total Written: 1.9 kB, Total IOs: 2, Write Speed: 0.0 kBps, IO Speed: 0.0 IOPS");
}

TEST(DiskWriteTestReportTest, NewDataWithoutBusyTimeAddsNoRow) {
  ReportFixture test(1);
  // Start equals end, so there is no time to divide by. The bytes stay with the writer and count
  // in the next row: 4096 + 4096 over 0.1 s.
  test.writers[0]->AddSample(4096, 1, 100 * kMs, 100 * kMs);
  test.report.Report(false);
  EXPECT_TRUE(test.report.Samples().empty());
  EXPECT_EQ(test.Take().size(), 3u) << "only the start block";
  EXPECT_TRUE(test.writers[0]->HasNewData()) << "the bytes wait for a measured sample";
  test.writers[0]->AddSample(4096, 1, 200 * kMs, 300 * kMs);
  test.report.Report(false);
  ASSERT_EQ(test.report.Samples().size(), 1u);
  EXPECT_DOUBLE_EQ(test.report.Samples()[0].bytesPerSecond, 8192 / 0.1);
}

TEST(DiskWriteTestReportTest, FinalReportStopLinesAndTotals) {
  struct Case {
    uint16_t flags;
    std::string spaceLimit;
    std::string line;
  };
  const std::vector<Case> cases = {
      {0, "", "Test Complete"},
      {DiskWriteTestStatus::DWS_MAX_TIME, "", "Max test time reached. Test stopped."},
      {DiskWriteTestStatus::DWS_MAX_BYTES, "", "Max test bytes reached. Test stopped."},
      {DiskWriteTestStatus::DWS_MAX_BYTES, "Stopped disk write test since ...",
       "Stopped disk write test since ..."},
      {DiskWriteTestStatus::DWS_MAX_FILES, "", "Max file count reached. Test stopped."},
      {DiskWriteTestStatus::DWS_MAX_TIME | DiskWriteTestStatus::DWS_CANCELLED, "", "Test Canceled"},
  };
  for (const Case& c : cases) {
    ReportFixture test(1);
    // Begin runs a second time here to hand over the case's space text, which replaces the
    // byte-limit line when it is not empty.
    test.report.Begin(&test.params, &test.writers, test.status, nullptr, c.spaceLimit);
    test.writers[0]->AddSample(3ULL << 20, 48, 0, 1000 * kMs);
    test.report.Report(false);
    if (c.flags != 0) test.status->SetFlag(c.flags);
    test.Take();
    // Nothing was written since the first report, so the final one adds a zero row. The averages
    // are (3.0 + 0.0) / 2 = 1.5 MBps and (48 + 0) / 2 = 24 IOPS, and the minimum is 0.
    test.report.Report(true);
    const std::vector<std::string> lines = test.Take();
    ASSERT_EQ(lines.size(), 8u) << c.line;
    EXPECT_EQ(lines[0],
              "Total Written: 3.0 MB, Total IOs: 48, Write Speed: 0.0 kBps, IO Speed: 0.0 IOPS");
    EXPECT_EQ(lines[1], c.line);
    EXPECT_EQ(lines[2].rfind("Stop Time: 20", 0), 0u);
    EXPECT_EQ(lines[3],
              "Total Written: 3.0 MB, Total IOs: 48, Avg Write Speed: 1.5 MBps, Avg IO Speed: "
              "24.0 IOPS");
    EXPECT_EQ(lines[4], "Max Test Bytes: 10.0 GB");
    EXPECT_EQ(lines[5], "Max Test Time: 180 seconds");
    EXPECT_EQ(lines[6], "Max Write Speed: 3.0 MBps, Min Write Speed: 0.0 kBps");
    EXPECT_EQ(lines[7], "Max IO Speed: 48.0 IOPS, Min IO Speed: 0.0 IOPS");
    test.report.Report(true);
    test.report.Report(false);
    EXPECT_TRUE(test.Take().empty()) << "nothing after the final report";
  }
}

TEST(DiskWriteTestReportTest, SamplesApplyTheByteAndFileLimits) {
  ReportFixture test(1);
  // Set after Begin, and seen because the report holds a pointer to the parameters. Reaching the
  // limit exactly is enough to raise the flag.
  test.params.maxTestBytes = 8192;
  test.writers[0]->AddSample(8192, 2, 0, kMs);
  test.report.Report(false);
  EXPECT_EQ(test.status->GetFlags(), DiskWriteTestStatus::DWS_MAX_BYTES);
}

TEST(DiskWriteTestReportTest, OldFolderWarningAndCleanupCounts) {
  TempFolder temp;
  // An hour-old timestamp makes the folder look like a leftover of an earlier run.
  ASSERT_TRUE(std::filesystem::create_directory(
      temp /
      ("quorvex-disk-write-speed-test-tmp-" + formatFolderTimestamp(time(nullptr) - 3600) + "-7")));
  ReportFixture test(0);
  test.params.path = temp.Path();
  auto folders = std::make_shared<TestFolders>();
  folders->add(std::make_shared<TestFolder>(1, test.params));
  auto manager = std::make_shared<TestFileManager>();
  manager->setTestFolders(folders);
  test.report.Begin(&test.params, &test.writers, test.status, manager, "");
  test.report.Report(false);
  const std::vector<std::string> lines = test.Take();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "Warning: Found possible old dirs from previous tests, you may want to delete these "
            "dirs.");

  DeleteFilesState state;
  state.Start("/x", 1234567);
  state.deletedCount = 999;
  test.report.ReportCleanup(state);
  EXPECT_EQ(test.Take().back(), "Deleted 999 of 1,234,567 temp files.");
  // Errors, a message and a failed end make the same line grow by its second half.
  state.message = "DeleteFiles: unable to delete file \"/x/a\"";
  state.errorCount = 2;
  state.status = DeleteFilesState::kFailed;
  state.done = true;
  test.report.ReportCleanup(state);
  EXPECT_EQ(test.Take().back(),
            "Deleted 999 of 1,234,567 temp files. Errors: 2, msg: DeleteFiles: unable to delete "
            "file \"/x/a\", returned: true, state: 3.");

  EXPECT_EQ(DiskWriteTestReport::FormatRate(0), "0.0");
  EXPECT_EQ(DiskWriteTestReport::FormatRate(12345.67), "12,345.7");
  EXPECT_EQ(DiskWriteTestReport::FormatCount(1000), "1,000");
}
