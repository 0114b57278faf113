#include "util/posix/PrivateFifo.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "util/posix/FullTransfer.h"

namespace {

// Checks what was opened, not what the name pointed to before: the file
// cannot be swapped between the check and its use.
bool CheckOpened(int descriptor, mode_t type, mode_t forbiddenPermissions) {
  struct stat status;
  if (fstat(descriptor, &status) != 0) return false;
  if ((status.st_mode & S_IFMT) != type) {
    errno = type == S_IFDIR ? ENOTDIR : EINVAL;
    return false;
  }
  if (status.st_uid != geteuid() || (status.st_mode & forbiddenPermissions) != 0) {
    errno = EPERM;
    return false;
  }
  return true;
}

int CloseKeepingErrno(int descriptor) {
  const int error = errno;
  close(descriptor);
  errno = error;
  return -1;
}

}  // namespace

int OpenPrivateFolder(const char* path) {
  const int folder = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return -1;
  if (!CheckOpened(folder, S_IFDIR, S_IRWXG | S_IRWXO)) return CloseKeepingErrno(folder);
  return folder;
}

int OpenOwnFifo(int folder, const char* name, int accessMode) {
  int descriptor;
  do {
    descriptor = openat(folder, name, accessMode | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
  } while (descriptor < 0 && errno == EINTR);
  if (descriptor < 0) return -1;
  if (!CheckOpened(descriptor, S_IFIFO, 0)) return CloseKeepingErrno(descriptor);
  return descriptor;
}

bool WriteAllWithoutSigpipe(int descriptor, const void* bytes, size_t length) {
  // SIGPIPE is blocked for this thread only while it writes; one that the
  // write raises is taken back before the mask is restored, unless one was
  // pending already.
  sigset_t pipeSignal;
  sigset_t previousMask;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
  sigset_t pending;
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  const bool written = WriteFullyAt(descriptor, bytes, length, nullptr);

  const int error = errno;
  if (!written && error == EPIPE && !wasPending) {
    const timespec noWait = {0, 0};
    while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  errno = error;
  return written;
}
