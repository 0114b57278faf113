#include "orx/DiskWriteTestReport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <set>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "orx/DeleteFilesWorkerJob.h"
#include "orx/DiskWriteTestStatus.h"
#include "orx/TestFileManager.h"
#include "orx/TestFolder.h"
#include "orx/TestFolders.h"
#include "util/FormatArgs.h"

namespace {

constexpr int64_t kUnset = std::numeric_limits<int64_t>::min();
// Old test folders younger than this are taken for a test running now.
constexpr int64_t kOldFolderSeconds = 5;

uint64_t RateBytes(double rate) {
  if (!(rate > 0)) return 0;
  if (rate >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(rate);
}

}  // namespace

std::string DiskWriteTestReport::FormatCount(uint64_t count) {
  return addThousandsSeparators(std::to_string(count));
}

std::string DiskWriteTestReport::FormatRate(double rate) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.1f", rate);
  return addThousandsSeparators(text);
}

void DiskWriteTestReport::Begin(const DiskWriteTestParams* params,
                                const std::vector<std::shared_ptr<JobWriteStats>>* writers,
                                std::shared_ptr<DiskWriteTestStatus> status,
                                std::shared_ptr<TestFileManager> fileManager,
                                std::string spaceLimitText) {
  params_ = params;
  writers_ = writers;
  status_ = std::move(status);
  fileManager_ = std::move(fileManager);
  spaceLimitText_ = std::move(spaceLimitText);
  samples_.clear();
  busyEdges_.clear();
  durationError_ = false;
  finalReportDone_ = false;
}

void DiskWriteTestReport::Report(bool final) {
  if (finalReportDone_) return;
  if (!startReported_) {
    startReported_ = true;
    SendStartBlock();
  }
  if (final) {
    FinalReport();
  } else {
    SampleProgress();
  }
}

void DiskWriteTestReport::SendStartBlock() {
  send_("Starting Disk Write Performance Test");
  send_("Start Time: " + getCurrentDateTimeString());
  std::string line;
  FormatString(line,
               "Test Parameters: Thread Count: %d; Write Block Size: %Z; File Size: %Z; File "
               "Count: %d; Buffered: %s",
               params_->threadCount, params_->blockSize, params_->fileSize, params_->fileCount,
               params_->unbuffered ? "false" : "true");
  send_(line);
  std::shared_ptr<TestFolders> folders = fileManager_ ? fileManager_->getTestFolders() : nullptr;
  if (!folders) return;
  std::set<std::filesystem::path> old;
  folders->findOldFolders(old);
  for (const std::filesystem::path& path : old) {
    if (getTestFolderAgeSeconds(path) > kOldFolderSeconds) {
      send_(
          "Warning: Found possible old dirs from previous tests, you may want to delete these "
          "dirs.");
      return;
    }
  }
}

int64_t DiskWriteTestReport::BusyMicroseconds() {
  int64_t busy = 0;
  int32_t level = 0;
  int64_t start = kUnset;
  for (const auto& [time, change] : busyEdges_) {
    if (change == 0) continue;
    const int32_t before = level;
    level += change;
    if (before == 0 && level > 0) {
      start = time;
    } else if (before > 0 && level == 0) {
      if (start == kUnset || start > time) {
        durationError_ = true;
        break;
      }
      busy += (time - start) / 1000;
      start = kUnset;
    }
  }
  busyEdges_.clear();
  return busy;
}

void DiskWriteTestReport::SampleProgress() {
  if (finalReportDone_) return;
  int32_t withNewData = 0;
  for (const std::shared_ptr<JobWriteStats>& stats : *writers_) {
    if (!stats->HasNewData()) continue;
    for (const auto& [start, end] : stats->GetWriteTimes()) {
      if (start == kUnset || end == kUnset || start > end) {
        durationError_ = true;
        continue;
      }
      busyEdges_[start] += 1;
      busyEdges_[end] -= 1;
    }
    stats->ReleaseClosedFiles();
    ++withNewData;
  }
  int64_t busy = durationError_ ? 0 : BusyMicroseconds();
  if (durationError_) {
    LogDebug(LogCategory::kFiles, "DISK_WRITE_SPEED: Error with Durations class");
    busyEdges_.clear();
    durationError_ = false;
    busy = 0;
  }
  // New data without any measured time gives no rate: the figures wait for
  // the next sample with a measured interval, so no rate is a division by 0.
  const bool measurable = withNewData == 0 || busy > 0;
  const double seconds = withNewData != 0 && busy > 0 ? static_cast<double>(busy) / 1000000 : 1.0;
  WriteStatsData totals(0, 0, 0, 0, 0, 0, seconds);
  for (const std::shared_ptr<JobWriteStats>& stats : *writers_) {
    const WriteStatsData row(*stats, seconds);
    totals.bytes += row.bytes;
    totals.writes += row.writes;
    totals.files += row.files;
    if (measurable && stats->HasNewData()) {
      totals.bytesPerSecond += row.bytesPerSecond;
      totals.writesPerSecond += row.writesPerSecond;
      stats->MarkSnapshot();
    }
  }
  if (measurable) {
    SendProgressLine(totals);
    samples_.push_back(totals);
  }
  if (totals.bytes >= params_->maxTestBytes && status_->GetFlags() == 0)
    status_->SetFlag(DiskWriteTestStatus::DWS_MAX_BYTES);
  if (totals.files > kMaxFiles && status_->GetFlags() == 0)
    status_->SetFlag(DiskWriteTestStatus::DWS_MAX_FILES);
}

void DiskWriteTestReport::SendProgressLine(const WriteStatsData& row) {
  std::string line;
  FormatString(line, "Total Written: %Z, Total IOs: %s, Write Speed: %Zps, IO Speed: %s IOPS",
               row.bytes, FormatCount(row.writes).c_str(), RateBytes(row.bytesPerSecond),
               FormatRate(row.writesPerSecond).c_str());
  send_(line);
}

void DiskWriteTestReport::FinalReport() {
  if (finalReportDone_) return;
  SampleProgress();
  uint64_t totalBytes = 0;
  uint64_t totalWrites = 0;
  double sumBytes = 0;
  double sumWrites = 0;
  double maxBytes = -1;
  double minBytes = 9e20;
  double maxWrites = -1;
  double minWrites = 9e20;
  for (const WriteStatsData& row : samples_) {
    totalBytes = std::max(totalBytes, row.bytes);
    totalWrites = std::max(totalWrites, row.writes);
    sumBytes += row.bytesPerSecond;
    sumWrites += row.writesPerSecond;
    maxBytes = std::max(maxBytes, row.bytesPerSecond);
    minBytes = std::min(minBytes, row.bytesPerSecond);
    maxWrites = std::max(maxWrites, row.writesPerSecond);
    minWrites = std::min(minWrites, row.writesPerSecond);
  }
  const double n = samples_.empty() ? 1 : static_cast<double>(samples_.size());
  if (samples_.empty()) maxBytes = minBytes = maxWrites = minWrites = 0;
  const uint16_t flags = status_->GetFlags();
  if (flags & DiskWriteTestStatus::DWS_CANCELLED) {
    send_("Test Canceled");
  } else if (flags & DiskWriteTestStatus::DWS_MAX_BYTES) {
    // The stop at the reserve while writing says more than the limit the
    // preparation set.
    const std::string reserveStop = status_->SpaceStopText();
    if (!reserveStop.empty()) {
      send_(reserveStop);
    } else {
      send_(spaceLimitText_.empty() ? "Max test bytes reached. Test stopped." : spaceLimitText_);
    }
  } else if (flags & DiskWriteTestStatus::DWS_MAX_TIME) {
    send_("Max test time reached. Test stopped.");
  } else if (flags & DiskWriteTestStatus::DWS_MAX_FILES) {
    send_("Max file count reached. Test stopped.");
  } else {
    send_("Test Complete");
  }
  send_("Stop Time: " + getCurrentDateTimeString());
  std::string line;
  FormatString(line,
               "Total Written: %Z, Total IOs: %s, Avg Write Speed: %Zps, Avg IO Speed: %s IOPS",
               totalBytes, FormatCount(totalWrites).c_str(), RateBytes(sumBytes / n),
               FormatRate(sumWrites / n).c_str());
  send_(line);
  FormatString(line, "Max Test Bytes: %Z", params_->maxTestBytes);
  send_(line);
  send_("Max Test Time: " + std::to_string(params_->maxTestTimeSeconds) + " seconds");
  FormatString(line, "Max Write Speed: %Zps, Min Write Speed: %Zps", RateBytes(maxBytes),
               RateBytes(minBytes));
  send_(line);
  send_("Max IO Speed: " + FormatRate(maxWrites) + " IOPS, Min IO Speed: " + FormatRate(minWrites) +
        " IOPS");
  finalReportDone_ = true;
}

void DiskWriteTestReport::ReportCleanup(const DeleteFilesState& state) {
  const uint64_t errors = state.errorCount.load();
  std::string text = "Deleted " + FormatCount(state.deletedCount.load()) + " of " +
                     FormatCount(state.totalCount) + " temp files.";
  if (errors != 0) {
    text += " Errors: " + FormatCount(errors) + ", msg: " + state.GetMessage() +
            ", returned: " + (state.done.load() ? "true" : "false") +
            ", state: " + std::to_string(state.status.load()) + ".";
  }
  send_(text);
}
