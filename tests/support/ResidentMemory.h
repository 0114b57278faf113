#pragma once

#include <cstdint>
#include <fstream>
#include <string>

// Resident memory of this process (VmRSS), in KiB; -1 when unreadable.
inline int64_t ResidentMemoryKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return -1;
}
