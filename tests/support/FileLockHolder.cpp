/*
 * Forks a child that opens the path, takes an exclusive flock and reports it with one byte on a
 * pipe, for which the constructor blocks. The child then sleeps on a second pipe until the
 * destructor closes its write end, and is reaped there.
 */
#include "support/FileLockHolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

FileLockHolder::FileLockHolder(const std::string& path) {
  int ready[2];
  int release[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(release, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return;
  }
  pid_ = fork();
  if (pid_ == 0) {
    // Async-signal-safe calls only: the test process has threads.
    close(ready[0]);
    // Without this close the child would hold a write end itself and never read end of file.
    close(release[1]);
    const int descriptor = open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (descriptor < 0 || flock(descriptor, LOCK_EX) != 0) _exit(1);
    const char locked = 'L';
    if (write(ready[1], &locked, 1) != 1) _exit(2);
    char ignored;
    while (read(release[0], &ignored, 1) < 0) {
    }
    _exit(0);
  }
  // Once the parent's copy is closed, a child that exits early gives the read below 0 bytes
  // instead of blocking it.
  close(ready[1]);
  close(release[0]);
  release_ = release[1];
  char locked = 0;
  holds_ = pid_ > 0 && read(ready[0], &locked, 1) == 1;
  close(ready[0]);
  if (!holds_) ADD_FAILURE() << "the lock holder could not lock " << path;
}

FileLockHolder::~FileLockHolder() {
  if (release_ >= 0) close(release_);
  if (pid_ > 0) waitpid(pid_, nullptr, 0);
}
