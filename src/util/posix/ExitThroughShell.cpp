#include "util/posix/ExitThroughShell.h"

#include <unistd.h>

#include <cstdio>
#include <string>

void ExitThroughShell(int code) {
  // The shell takes an exit status from 0 to 255, as the kernel keeps it;
  // dash refuses a negative number.
  const std::string command = "exit " + std::to_string(code & 0xFF);
  fflush(nullptr);
  execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  // No shell to run: end with the same code directly.
  _exit(code & 0xFF);
}
