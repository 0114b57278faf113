#include "support/MarkedProcesses.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

std::string ReadWhole(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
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
