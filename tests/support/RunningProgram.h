#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// A program started in the background (arguments[0], looked up in PATH), in
// workingFolder, with standard input from /dev/null and standard output and
// error appended to outputPath; it inherits the test's environment. Killed
// (SIGKILL) when the object goes.
class RunningProgram {
 public:
  RunningProgram(const std::vector<std::string>& arguments, const std::string& workingFolder,
                 const std::string& outputPath);
  ~RunningProgram();
  RunningProgram(const RunningProgram&) = delete;
  RunningProgram& operator=(const RunningProgram&) = delete;

  bool Started() const { return pid_ > 0; }
  // True while the program has not ended.
  bool IsRunning();
  // Kills the program unless it has ended; its exit code, or -1 when a signal
  // ended it.
  int Stop();

 private:
  pid_t pid_ = -1;
  int exitCode_ = -1;
};
