#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orx/DiskWriteTestParams.h"
#include "orx/JobWriteStats.h"

struct DeleteFilesState;
class DiskWriteTestStatus;
class TestFileManager;

// The texts a disk write test sends its console and the progress sample
// behind them: a start block, a line about once a second while the writers
// run, a final report, and the count of deleted files. Rates count the time
// during which at least one write was in progress (the union of the
// writers' write intervals), not the wall-clock time between samples. The
// holder of the test owns it; core thread only.
class DiskWriteTestReport {
 public:
  // Sends one progress text.
  using Send = std::function<void(const std::string& text)>;
  // At 2^20 files the test stops.
  static constexpr uint64_t kMaxFiles = 1048575;

  explicit DiskWriteTestReport(Send sendProgress) : send_(std::move(sendProgress)) {}

  // The writers of a test that starts now: its report may be sent.
  void Begin(const DiskWriteTestParams* params,
             const std::vector<std::shared_ptr<JobWriteStats>>* writers,
             std::shared_ptr<DiskWriteTestStatus> status,
             std::shared_ptr<TestFileManager> fileManager, std::string spaceLimitText);
  // A progress sample, or the final report; nothing once the final report
  // was sent. The first call sends the start block.
  void Report(bool final);
  void ReportCleanup(const DeleteFilesState& state);
  // The test ended without a report (its final reply was an error).
  void Abandon() { finalReportDone_ = true; }
  bool FinalReportDone() const { return finalReportDone_; }
  const std::vector<WriteStatsData>& Samples() const { return samples_; }

  // A count with thousands separators; an IO rate with one decimal.
  static std::string FormatCount(uint64_t count);
  static std::string FormatRate(double rate);

 private:
  void SendStartBlock();
  void SampleProgress();
  void FinalReport();
  void SendProgressLine(const WriteStatsData& row);
  // Microseconds during which at least one recorded write was in progress;
  // sets durationError_ when the edges do not pair up.
  int64_t BusyMicroseconds();

  Send send_;
  const DiskWriteTestParams* params_ = nullptr;
  const std::vector<std::shared_ptr<JobWriteStats>>* writers_ = nullptr;
  std::shared_ptr<DiskWriteTestStatus> status_;
  std::shared_ptr<TestFileManager> fileManager_;
  std::string spaceLimitText_;
  std::vector<WriteStatsData> samples_;
  std::map<int64_t, int32_t> busyEdges_;
  bool durationError_ = false;
  bool startReported_ = false;
  bool finalReportDone_ = true;
};
