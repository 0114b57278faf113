/*
 * Keeps a second agent from starting on the same pid file by holding an flock on an open
 * descriptor. The path is shared between threads under a mutex, while the descriptor is not
 * guarded and stays with the main thread. Locking comes before writing the pid, and the lock lasts
 * as long as the descriptor stays open.
 */
#include "core/PidFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/Settings.h"
#include "lang/SyncLocalization.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/TimeBase.h"
#include "util/posix/PosixUtil.h"

namespace {

struct PidFileState {
  std::mutex mutex;
  std::string path;
  // Main thread only.
  int descriptor = -1;
};

// Allocated once and never freed, so a thread that asks for the path while the process exits still
// finds a live mutex and string.
PidFileState& State() {
  static auto* state = new PidFileState();
  return *state;
}

// What a pid file can hold: a pid of up to 18 digits and its line break.
constexpr size_t kPidTextLimit = 19;

}  // namespace

void PidFile::SetPath(std::string_view path) {
  PidFileState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.path = path;
}

// The default is stored on the first call, so a later change of the storage folder does not move
// it. Setting an empty path brings the default back, computed anew.
std::string PidFile::GetPath() {
  PidFileState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.path.empty()) {
    FormatString(state.path, "%s/%s.pid", Settings::GetStoragePath().c_str(), "sync");
  }
  return state.path;
}

bool PidFile::TryLock(std::string& message) {
  PidFileState& state = State();
  // A path set after the lock was taken has no effect here: the file locked first stays the locked
  // one.
  if (state.descriptor >= 0) return true;
  const std::string path = GetPath();
  // The file is truncated and rewritten once locked: a link planted at its
  // path must not lead that write to another file.
  const int descriptor = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    FormatString(message, "Can't open pid file %s. %S", path.c_str(), strerror(errno));
    return false;
  }
  if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
    state.descriptor = descriptor;
    return true;
  }
  FormatString(message, "Can't lock pid file. It seems %s is already running",
               std::string(SyncLocalization::kProductTitle).c_str());
  // The zeroed buffer is one byte longer than the read limit, so the text is terminated even when
  // all 19 bytes are filled.
  char pid[kPidTextLimit + 1] = {};
  const ssize_t got = pread(descriptor, pid, kPidTextLimit, 0);
  if (got > 0) message += std::string(" with pid ") + pid;
  close(descriptor);
  return false;
}

bool PidFile::WritePid() {
  PidFileState& state = State();
  if (state.descriptor < 0) {
    ASSERT_FAILED();
    return false;
  }
  std::string text;
  FormatString(text, "%u\n", static_cast<unsigned>(getpid()));
  int error = 0;
  // Writing starts at offset 0 and the cut to the new length comes last, and only after a full
  // write. Over "12345\n", pid 77 first leaves "77\n45\n", which the truncation to 3 bytes turns
  // into "77\n".
  if (lseek(state.descriptor, 0, SEEK_SET) != 0) {
    error = errno;
  } else if ((error = WriteAll(state.descriptor, text.data(), text.size())) == 0 &&
             ftruncate(state.descriptor, static_cast<off_t>(text.size())) != 0) {
    error = errno;
  }
  if (error == 0) return true;
  LogAlways("Can't write pid file %s: %s", GetPath().c_str(), strerror(error));
  return false;
}

void PidFile::Unlock() {
  PidFileState& state = State();
  if (state.descriptor < 0) return;
  close(state.descriptor);
  // Marks the file as not held, so a second call does nothing and the next TryLock opens the file
  // again.
  state.descriptor = -1;
}

// False means the lock is held and start-up goes on; exitStatus is then left untouched. Each
// failed try is followed by a pause, so giving up takes 30 times 100 ms, about three seconds.
bool LockPidFileWithRetries(int& exitStatus) {
  std::string message;
  for (int attempt = 0; attempt < kPidFileLockTries; ++attempt) {
    if (PidFile::TryLock(message)) return false;
    SleepMs(kPidFileLockRetryMs);
  }
  PrintToStdout("%S", message.c_str());
  exitStatus = 1;
  return true;
}
