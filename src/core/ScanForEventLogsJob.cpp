#include "core/ScanForEventLogsJob.h"

#include <vector>

#include "core/CoreClock.h"
#include "fs/util/OsFile.h"

namespace {

// "events_log_*.zip" and "transfer_job_log_*.zip": the prefix, any text, the
// suffix.
bool MatchesArchive(const std::string& name, const char* prefix) {
  const std::string start = prefix;
  const std::string end = ".zip";
  return name.size() >= start.size() + end.size() && name.compare(0, start.size(), start) == 0 &&
         name.compare(name.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

ScanForEventLogsJob::ScanForEventLogsJob(std::weak_ptr<TransferEventsArchiveController> controller,
                                         std::string eventsFolder)
    : controller_(std::move(controller)), eventsFolder_(std::move(eventsFolder)) {}

bool ScanForEventLogsJob::Execute() {
  std::vector<std::string> names;
  if (GetFileList(&names, eventsFolder_.c_str(), true) != 0) return true;
  for (const std::string& name : names) {
    const std::string folder = eventsFolder_ + "/" + name;
    if (!OsFile::IsDirectory(folder.c_str())) continue;
    ScanFolder(folder, "events_log_", TransferEventsArchiveController::EventLogKey,
               TransferEventsArchiveController::EventLogHour);
    if (name == TransferEventsArchiveController::kLegacyFolder) {
      ScanFolder(folder, "transfer_job_log_", TransferEventsArchiveController::LegacyLogKey,
                 TransferEventsArchiveController::LegacyLogHour);
    }
  }
  return true;
}

void ScanForEventLogsJob::ScanFolder(const std::string& folder, const char* prefix, Extractor key,
                                     HourExtractor hour) {
  std::vector<std::string> names;
  GetFileList(&names, folder.c_str(), true);
  const int64_t now = CachedWallClockSeconds();
  for (const std::string& name : names) {
    if (!MatchesArchive(name, prefix)) continue;
    const int64_t time = static_cast<int64_t>(hour(name));
    if (time == 0) continue;
    const std::string path = folder + "/" + name;
    if (TransferEventsArchiveController::IsExpired(time, now)) {
      OsFile::DeleteFile(path.c_str());
      continue;
    }
    const std::string logKey = key(name);
    if (logKey.empty()) continue;
    result_[logKey][time - time % 3600].insert(path);
  }
}

bool ScanForEventLogsJob::Complete() {
  if (std::shared_ptr<TransferEventsArchiveController> controller = controller_.lock()) {
    controller->OnScanFinished(std::move(result_));
  }
  return true;
}
