#include "support/MarkedProcesses.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "util/linux/ProcessHandle.h"

namespace {

// Empty, or what was read, for a process that ends while it is read: the
// stream would throw on the read error that gives.
std::string ReadWhole(const std::filesystem::path& path) {
  std::string text;
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return text;
  char bytes[4096];
  for (ssize_t got; (got = read(descriptor, bytes, sizeof(bytes))) > 0;) {
    text.append(bytes, static_cast<size_t>(got));
  }
  close(descriptor);
  return text;
}

}  // namespace

std::vector<pid_t> LiveProcessesMarked(const std::string& marker) {
  std::vector<pid_t> marked;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadWhole(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) == std::string::npos) continue;
    // "pid (name) state ...": the name may hold spaces and brackets.
    const std::string stat = ReadWhole(entry.path() / "stat");
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos || stat.compare(nameEnd, 4, ") Z ") == 0) continue;
    marked.push_back(std::atoi(name.c_str()));
  }
  return marked;
}

void KillProcessesMarked(const std::string& marker) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int handle = OpenProcessHandle(std::atoi(name.c_str()));
    if (handle < 0) continue;
    std::string line = ReadWhole(entry.path() / "cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    if (line.find(marker) != std::string::npos) SignalProcessHandle(handle, SIGKILL);
    close(handle);
  }
}

void KillProcessesWithEntry(const std::vector<pid_t>& pids,
                            const std::vector<std::string>& entries) {
  for (const pid_t pid : pids) {
    const int handle = OpenProcessHandle(pid);
    if (handle < 0) continue;
    const std::string environment =
        std::string(1, '\0') + ReadWhole("/proc/" + std::to_string(pid) + "/environ");
    for (const std::string& entry : entries) {
      if (environment.find('\0' + entry + '\0') == std::string::npos) continue;
      SignalProcessHandle(handle, SIGKILL);
      break;
    }
    close(handle);
  }
}
