#pragma once

#include <string>

// The operating system's name, release, version and machine, from uname;
// "unknown" for each when uname fails.
struct OSInfo {
  std::string name;
  std::string release;
  std::string version;
  std::string machine;
};

// Read once per process; safe from any thread.
const OSInfo& GetOSInfo();
