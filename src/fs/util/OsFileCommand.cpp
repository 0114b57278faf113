#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "fs/util/OsFile.h"
#include "fs/util/ParsedCommand.h"
#include "logging/Log.h"

namespace OsFile {

void ExecuteCommand(const char* command) {
  ParsedCommand parsed;
  if (parsed.Parse(command) < 0) {
    LogAlways("%s", parsed.GetMessage().c_str());
    return;
  }
  // Everything the child uses is made before the fork: between fork and
  // exec it may only make async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(parsed.GetProgram().c_str()));
  for (const std::string& argument : parsed.GetArguments()) {
    argv.push_back(const_cast<char*>(argument.c_str()));
  }
  argv.push_back(nullptr);
  char* const environment[] = {nullptr};
  // The program is started by a short-lived child that is reaped at once, so
  // no program the agent starts stays behind as a zombie.
  const pid_t child = fork();
  if (child == 0) {
    if (fork() == 0 && setsid() >= 0) execve(argv[0], argv.data(), environment);
    _exit(0);
  }
  if (child < 0) {
    const int error = errno;
    LogAlways("Can't execute command %S - %d %s", command, error, strerror(error));
    return;
  }
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace OsFile
