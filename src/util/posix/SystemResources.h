#pragma once

#include <atomic>
#include <cstdint>

// The agent's view of its machine: the drives that hold its folders with
// their free space, and the processor load of the system and of the agent.
// So far what core state uses of it: the two loads as last measured and the
// request for a new drive check. Sampling is not built yet, so the loads
// stay 0. Owned by the core manager; the loads are read by any thread, the
// rest belongs to the core thread.
class SystemResources {
 public:
  // Asks for a drive check at the next second.
  void RefreshDiskStats() { lastDiskStatsTime_ = 0; }
  int64_t GetLastDiskStatsTime() const { return lastDiskStatsTime_; }

  // Whole percent.
  std::atomic<uint32_t> cpuLoad{0};
  std::atomic<uint32_t> processCpuLoad{0};

 private:
  int64_t lastDiskStatsTime_ = 0;  // core second of the last drive check
};
