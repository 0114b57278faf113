#pragma once

#include <cstdint>

// The soft and hard limit of one process resource (RLIM_INFINITY for none).
struct ResourceLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
  bool operator==(const ResourceLimit& other) const = default;
};

// The process's core-dump size limit (RLIMIT_CORE): 0, or the system error
// number when it cannot be read or set. Lowering either limit and raising the
// soft one up to the hard one need no privilege. Any thread.
int GetCoreDumpLimit(ResourceLimit* limit);
int SetCoreDumpLimit(const ResourceLimit& limit);
