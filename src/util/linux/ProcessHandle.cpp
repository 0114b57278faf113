#include "util/linux/ProcessHandle.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

// The system calls themselves: the C library of this platform wraps them only
// in its newer versions, declared without C linkage in its headers. Only
// system calls, so that a keeper may call them between its fork and its end.
int OpenProcessHandle(pid_t pid) {
  if (pid <= 0) {
    errno = ESRCH;
    return -1;
  }
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int SignalProcessHandle(int handle, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, handle, signal, nullptr, 0));
}
