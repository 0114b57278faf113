// A job's record keys in sync.dat, its restore, and the status file.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "core/CoreLock.h"
#include "core/ScheduledTask.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "transfer/TransferJob.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kStatusFileName = "transfer_job_status.txt";
// Only the first bytes of the status file are its text: a file written from
// outside must not make the core thread read without bound.
constexpr size_t kStatusFileLimit = 4096;

}  // namespace

bool TransferJob::SerializeFields(BencStreamWriter& writer) const {
  writer.AddString("finish_time").AddInt64(finishTime_);
  writer.AddString("job_type").AddInt(GetJobType());
  writer.AddString("job_state").AddInt(jobState);
  writer.AddString("job_state_version").AddInt(kStateVersion);
  writer.AddString("expiration").AddInt64(expiration_);
  scripts_.Serialize(writer);
  return BaseTransfer::SerializeFields(writer);
}

bool TransferJob::RestoreFields(const BencodedDict& record, bool allowJobIdSecret,
                                const std::shared_ptr<DiskIO>& diskIO, bool pathAllowed) {
  const BencEntity* state = record.Find("job_state");
  if (!pathAllowed) {
    SetJobState(kCriticalError);
  } else if (state != nullptr) {
    SetJobState(static_cast<int32_t>(state->GetInt64(0)));
  }
  const bool loaded = Load(record, allowJobIdSecret, nullptr, diskIO);
  if (!pathAllowed) RaisePathRefused(GetJobPath());
  finishTime_ = record.GetInt64("finish_time", 0);
  expiration_ = record.GetInt64("expiration", 0);
  bool damaged = false;
  scripts_.Load(record, damaged);
  if (damaged) {
    LogMessage(LogCategory::kCore, "TRANSFER[%R]: damaged \"env_vars\" in the record, left out",
               &GetLogTag());
  }
  if (pathAllowed && jobState == kExecutingCompleteScript) {
    ExecuteCommand(MakeScriptParams(TransferJobScripts::kComplete));
  }
  return loaded;
}

std::string TransferJob::GetStatusFilePath() const {
  const std::string path = GetPath();
  if (path.empty()) return std::string();
  std::string base = path;
  char separator = '/';
  if (path == "/" || path == "\\") {
    base.clear();
    separator = path[0];
  } else if (path[0] == '\\') {
    separator = '\\';
  }
  const std::string folder = SettingsLevel().GetString(TransferSettings::kTransferJobPrefsFolderName);
  std::string result = base + separator;
  if (!folder.empty()) result += folder + separator;
  return result + kStatusFileName;
}

std::string TransferJob::GetPrefsFolderPath() const {
  std::string path = GetPath();
  const char separator = path.size() > 1 && path[0] == '\\' ? '\\' : '/';
  if (path == "/" || path == "\\") path.clear();
  const std::string folder = SettingsLevel().GetString(TransferSettings::kTransferJobPrefsFolderName);
  path += separator;
  if (!folder.empty()) path += folder + separator;
  return path;
}

bool TransferJob::ReadStatus() {
  if (jobState == kExpired) return true;
  const std::string path = GetStatusFilePath();
  if (path.empty()) return true;
  // Not blocking: a FIFO planted there must not hold the core thread.
  int descriptor = OsFile::Open(path.c_str(), 0, 0, O_NONBLOCK);
  if (descriptor == -1) {
    const int error = errno;
    if (error == ENOENT) return true;
    const std::string text = strerror(error);
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: unable to open status file \"%s\", error - %s",
             &GetLogTag(), path.c_str(), text.c_str());
    return false;
  }
  int64_t size = 0;
  if (!OsFile::GetFileSizeByHandle(descriptor, &size) || size <= 0) {
    OsFile::Close(&descriptor);
    return true;
  }
  const size_t wanted = static_cast<size_t>(std::min<int64_t>(size, kStatusFileLimit));
  std::string bytes(wanted, '\0');
  size_t count = 0;
  const bool read = OsFile::ReadFile(descriptor, bytes.data(), wanted, &count, 0);
  const int error = errno;
  OsFile::Close(&descriptor);
  if (!read || count != wanted) {
    const std::string text = read ? "short read" : strerror(error);
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: unable to read status from file \"%s\", error - %s",
             &GetLogTag(), path.c_str(), text.c_str());
    return false;
  }
  SetStatusText(std::string(bytes.c_str()));
  return false;
}

void TransferJob::ScheduleReadStatus(const char* reason) {
  ScopedCoreLock lock;
  readStatusTask_->Schedule(reason);
}
