#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The processor time a process has used, user and system, in seconds; -1
// when unreadable (a process that has ended).
inline double ProcessCpuSeconds(const std::string& process = "self") {
  std::ifstream file("/proc/" + process + "/stat");
  std::stringstream text;
  text << file.rdbuf();
  const std::string stat = text.str();
  // The name may hold blanks and parentheses: the fields follow its last one.
  const size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 2 > stat.size()) return -1;
  unsigned long user = 0, system = 0;
  // Fields 14 and 15 (utime, stime), counted from the state after the name.
  if (sscanf(stat.c_str() + end + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user,
             &system) != 2) {
    return -1;
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
