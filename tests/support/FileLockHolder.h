#pragma once

#include <sys/types.h>

#include <string>

// A child process that holds an exclusive flock on a file (created when
// missing) from construction until the object goes, the way another agent
// holds its pid file. One test owns it.
class FileLockHolder {
 public:
  explicit FileLockHolder(const std::string& path);
  ~FileLockHolder();
  FileLockHolder(const FileLockHolder&) = delete;
  FileLockHolder& operator=(const FileLockHolder&) = delete;

  // False when the child could not take the lock (the test has failed then).
  bool Holds() const { return holds_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
  bool holds_ = false;
};
