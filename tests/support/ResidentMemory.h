#pragma once

#include <cstdint>
#include <cstdlib>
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

// ASAN_OPTIONS (the ones given, then these) for a program whose resident
// memory a test reads: freed memory goes back at once in a sanitizer build
// too, and no thread keeps the sanitizer's second stack for frames that
// returned (the suite turns those on: over a megabyte a thread, so that two
// hundred running scripts' threads grew an agent by 250 MB of the
// sanitizer's own), so that the figure follows what the program holds.
inline std::string FreedMemoryReturnedAsanOptions() {
  const char* given = getenv("ASAN_OPTIONS");
  return std::string(given != nullptr ? given : "") +
         ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
         "allocator_release_to_os_interval_ms=100:detect_stack_use_after_return=0";
}
