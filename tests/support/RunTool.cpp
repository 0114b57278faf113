#include "support/RunTool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/OwnNetNamespace.h"

extern char** environ;

ToolResult RunTool(const std::vector<std::string>& arguments, const std::string& workingFolder) {
  ToolResult result;
  std::vector<std::string> copies = arguments;
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const std::string refusal = AgentStartRefusal(arguments);
  if (!refusal.empty()) {
    ADD_FAILURE() << arguments[0] << " not run: " << refusal;
    return result;
  }
  int pipeEnds[2];
  if (arguments.empty() || pipe2(pipeEnds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!workingFolder.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, workingFolder.c_str());
  }
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeEnds[1]);
  if (spawned == 0) {
    char buffer[65536];
    for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof(buffer))) != 0;) {
      if (got < 0) {
        if (errno == EINTR) continue;
        break;
      }
      result.output.append(buffer, static_cast<size_t>(got));
    }
  }
  close(pipeEnds[0]);
  int status = 0;
  if (spawned == 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  }
  return result;
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}
