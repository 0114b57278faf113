#include "support/RunningProgram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "support/OwnNetNamespace.h"
#include "support/SystemCallFilter.h"
#include "support/WaitFor.h"

extern char** environ;

namespace {

// The child's side of a start with refused calls: a filter is installed
// between fork and exec, which posix_spawn has no step for.
[[noreturn]] void ExecRefusing(char* const* argv, const std::string& workingFolder,
                               const std::string& outputPath,
                               const std::vector<std::pair<int, int>>& refusedCalls) {
  const int input = open("/dev/null", O_RDONLY);
  const int output = open(outputPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (input < 0 || output < 0 || dup2(input, STDIN_FILENO) < 0 || dup2(output, STDOUT_FILENO) < 0 ||
      dup2(output, STDERR_FILENO) < 0 ||
      (!workingFolder.empty() && chdir(workingFolder.c_str()) != 0) ||
      !RefuseSystemCalls(refusedCalls)) {
    _exit(127);
  }
  execvp(argv[0], argv);
  _exit(127);
}

}  // namespace

RunningProgram::RunningProgram(const std::vector<std::string>& arguments,
                               const std::string& workingFolder, const std::string& outputPath,
                               const std::vector<std::pair<int, int>>& refusedCalls) {
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);
  if (arguments.empty()) return;
  const std::string refusal = AgentStartRefusal(arguments);
  if (!refusal.empty()) {
    ADD_FAILURE() << arguments[0] << " not started: " << refusal;
    return;
  }
  if (!refusedCalls.empty()) {
    const pid_t child = fork();
    if (child == 0) ExecRefusing(argv.data(), workingFolder, outputPath, refusedCalls);
    pid_ = child;
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outputPath.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  if (!workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  }
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) pid_ = child;
  posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
  Stop();
}

bool RunningProgram::IsRunning() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  pid_ = -1;
  return false;
}

int RunningProgram::Stop() {
  return EndWith(SIGTERM);
}

int RunningProgram::Kill() {
  return EndWith(SIGKILL);
}

int RunningProgram::EndWith(int signal) {
  if (!IsRunning()) return exitCode_;
  kill(pid_, signal);
  exitCode_ = WaitForChild(pid_, std::chrono::seconds(60));
  pid_ = -1;
  return exitCode_;
}

bool RunningProgram::Signal(int signal) {
  return IsRunning() && kill(pid_, signal) == 0;
}
