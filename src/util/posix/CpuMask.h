#pragma once

#include <cstdint>

// A set of up to 256 CPUs, the affinity of one kind of thread. An empty mask
// means no affinity: the thread may run on any CPU.
struct CpuMask {
  uint64_t words[4] = {};
};
