#include "support/RunProgram.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/OwnNetNamespace.h"
#include "support/RunTool.h"

extern char** environ;

bool RunProgram(const std::vector<std::string>& arguments, std::string& output) {
  ToolResult result = RunTool(arguments);
  output = std::move(result.output);
  return result.exitCode == 0;
}

int RunProgramToFile(const std::vector<std::string>& arguments, const std::string& stdoutPath) {
  const std::string refusal = AgentStartRefusal(arguments);
  if (!refusal.empty()) {
    ADD_FAILURE() << arguments[0] << " not run: " << refusal;
    return -1;
  }
  std::vector<std::string> copies(arguments);
  std::vector<char*> argv;
  for (std::string& argument : copies) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t child = 0;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string SourceDir() {
  const char* dir = getenv("QM_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}
