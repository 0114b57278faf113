#include "core/MigrateScriptLogsJob.h"

#include "core/CoreClock.h"
#include "core/TransferEventsArchiveController.h"
#include "fs/util/OsFile.h"

namespace {

std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool MigrateScriptLogsJob::Execute() {
  if (paths_.empty()) return true;
  const std::string legacy = eventsFolder_ + "/" + TransferEventsArchiveController::kLegacyFolder;
  const int64_t now = CachedWallClockSeconds();
  for (const auto& [id, path] : paths_) {
    const std::string name = FileName(path);
    if (!OsFile::Exists(path.c_str())) continue;
    const int64_t hour = static_cast<int64_t>(TransferEventsArchiveController::LegacyLogHour(name));
    if (hour == 0 || TransferEventsArchiveController::IsExpired(hour, now)) continue;
    if (TransferEventsArchiveController::LegacyLogKey(name).empty()) continue;
    if (!OsFile::IsDirectory(legacy.c_str())) OsFile::CreateDirectories(legacy + "/");
    OsFile::MoveFile(path.c_str(), (legacy + "/" + name).c_str());
  }
  return true;
}
