#include "fs/DiskThreadStats.h"

namespace {

thread_local DiskThreadStats* threadStats = nullptr;

// Threads that are not disk threads share it; made on first use, never
// destroyed, so that a file closed during the process's exit still finds it.
DiskThreadStats& FallbackStats() {
  static DiskThreadStats* const stats = new DiskThreadStats;
  return *stats;
}

}  // namespace

DiskThreadStats* GetThreadDiskStats() {
  DiskThreadStats* stats = threadStats;
  return stats != nullptr ? stats : &FallbackStats();
}

void SetThreadDiskStats(DiskThreadStats* stats) {
  threadStats = stats;
}
