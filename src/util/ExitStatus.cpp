#include "util/ExitStatus.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

struct ExitStatus {
  std::mutex mutex;
  int32_t code = 0;
  std::string reason;
  int32_t flag = 0;
};

ExitStatus& GetStatus() {
  // Never destroyed: a quit may be requested while static objects go away.
  static ExitStatus* status = new ExitStatus;
  return *status;
}

std::atomic<QuitCommandPoster> quitCommandPoster{nullptr};

constexpr int32_t kShutdownSaveFailedCode = 1;

// Standard error is unbuffered and may already belong to the log: one write
// per piece, no stdio.
void WriteToStandardError(const std::string& text) {
  for (size_t written = 0; written < text.size();) {
    const ssize_t result = write(STDERR_FILENO, text.data() + written, text.size() - written);
    if (result < 0 && errno == EINTR) continue;
    if (result <= 0) return;
    written += static_cast<size_t>(result);
  }
}

}  // namespace

void SetExitStatus(int32_t code, const std::string& reason, int32_t flag) {
  ExitStatus& status = GetStatus();
  std::lock_guard<std::mutex> lock(status.mutex);
  status.code = code;
  status.reason = reason;
  status.flag = flag;
}

void AddShutdownSaveFailure(const std::string& text) {
  ExitStatus& status = GetStatus();
  std::lock_guard<std::mutex> lock(status.mutex);
  if (status.code == 0) status.code = kShutdownSaveFailedCode;
  status.reason += status.reason.empty() ? text : "\n**** " + text;
}

int32_t GetExitCode() {
  ExitStatus& status = GetStatus();
  std::lock_guard<std::mutex> lock(status.mutex);
  return status.code;
}

std::string GetExitReason() {
  ExitStatus& status = GetStatus();
  std::lock_guard<std::mutex> lock(status.mutex);
  return status.reason;
}

int32_t GetExitFlag() {
  ExitStatus& status = GetStatus();
  std::lock_guard<std::mutex> lock(status.mutex);
  return status.flag;
}

void SetQuitCommandPoster(QuitCommandPoster poster) {
  quitCommandPoster.store(poster);
}

void PostQuitCommand(int32_t code, const std::string& reason, int32_t flag) {
  SetExitStatus(code, reason, flag);
  if (QuitCommandPoster poster = quitCommandPoster.load()) poster();
}

int32_t ReportExitStatus(const std::string& revision, const std::string& version) {
  const std::string reason = GetExitReason();
  if (!reason.empty()) {
    WriteToStandardError("**** ERROR ****\n**** " + reason + "\n" + revision + "\n" + version +
                         "\n");
  }
  return GetExitCode();
}
