#include "support/ThreadState.h"

#include <string>

#include "support/TempFolder.h"

bool IsThreadSleeping(pid_t thread) {
  if (thread == 0) return false;
  const std::string stat = ReadFileText("/proc/self/task/" + std::to_string(thread) + "/stat");
  // The state follows the command name, which ends at the last ')'.
  const size_t end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'S';
}
