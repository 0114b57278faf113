#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// Resident memory of a process (VmRSS), in KiB; -1 when unreadable (a
// process that has ended).
inline int64_t ResidentMemoryKiB(const std::string& process = "self") {
  std::ifstream status("/proc/" + process + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}
