#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

// A program started in the background (arguments[0], looked up in PATH), in
// workingFolder, with standard input from /dev/null and standard output and
// error appended to outputPath; it inherits the test's environment. Each of
// refusedCalls (system call number, error number) fails with its error in the
// program, as on a system or file system without it (SystemCallFilter.h).
// Stopped (Stop) when the object goes.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments, const std::string& workingFolder,
                 const std::string& outputPath,
                 const std::vector<std::pair<int, int>>& refusedCalls = {});
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t GetPid() const { return pid_; }
  // True while the program has not ended.
  bool IsRunning();
  // Unless the program has ended: SIGTERM, which the agent answers with an
  // orderly shutdown, then SIGKILL when it has not ended after a generous
  // deadline. Its exit code, or -1 when a signal ended it.
  int Stop();
  // Unless the program has ended: SIGKILL at once, then waits for its end.
  // Its exit code, or -1 when a signal ended it.
  int Kill();
  // Sends the signal unless the program has ended; false when it has.
  bool Signal(int signal);

 private:
  // Sends signal unless the program has ended and waits for its end (SIGKILL
  // after the deadline).
  int EndWith(int signal);
  bool SendSignal(int signal);
  // Whether the child has been reaped, here (code is then its exit code, or
  // -1 when a signal ended it) or by another wait (code -1).
  bool Reaped(bool block, int& code);

  pid_t pid_ = -1;
  // The child's handle (a pidfd), opened before anything could reap it; -1
  // when the kernel gives none.
  int handle_ = -1;
  int exitCode_ = -1;
};
