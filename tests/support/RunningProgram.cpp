#include "support/RunningProgram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "support/OwnNetNamespace.h"
#include "support/SystemCallFilter.h"
#include "support/WaitFor.h"
#include "util/linux/ProcessHandle.h"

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
    handle_ = OpenProcessHandle(pid_);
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
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    pid_ = child;
    handle_ = OpenProcessHandle(pid_);
  }
  posix_spawn_file_actions_destroy(&actions);
}

RunningProgram::~RunningProgram() {
  Stop();
  if (handle_ >= 0) close(handle_);
}

// Waited for through the handle when there is one: by its id, a child that
// another wait reaped (a wait for any child) would be whichever child took
// that id next. One reaped by another has ended, with no code to tell.
bool RunningProgram::IsRunning() {
  if (pid_ <= 0) return false;
  int code = -1;
  if (!Reaped(false, code)) return true;
  exitCode_ = code;
  pid_ = -1;
  return false;
}

bool RunningProgram::Reaped(bool block, int& code) {
  int status = 0;
  if (handle_ < 0) {
    const pid_t waited = waitpid(pid_, &status, block ? 0 : WNOHANG);
    if (waited == 0 || (waited < 0 && errno == EINTR)) return false;
    code = waited == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
  siginfo_t info{};
  if (waitid(P_PIDFD, static_cast<id_t>(handle_), &info, WEXITED | (block ? 0 : WNOHANG)) != 0) {
    if (errno == EINTR) return false;
    code = -1;
    return true;
  }
  if (info.si_pid == 0) return false;
  code = info.si_code == CLD_EXITED ? info.si_status : -1;
  return true;
}

int RunningProgram::Stop() {
  return EndWith(SIGTERM);
}

int RunningProgram::Kill() {
  return EndWith(SIGKILL);
}

int RunningProgram::EndWith(int signal) {
  if (!IsRunning()) return exitCode_;
  SendSignal(signal);
  int code = -1;
  if (!WaitFor([&] { return Reaped(false, code); }, std::chrono::seconds(60))) {
    SendSignal(SIGKILL);
    while (!Reaped(true, code)) {
    }
    code = -1;
  }
  exitCode_ = code;
  pid_ = -1;
  return exitCode_;
}

bool RunningProgram::Signal(int signal) {
  return IsRunning() && SendSignal(signal);
}

// Through the handle when there is one, which reaches the child or nothing.
bool RunningProgram::SendSignal(int signal) {
  return (handle_ >= 0 ? SignalProcessHandle(handle_, signal) : kill(pid_, signal)) == 0;
}
