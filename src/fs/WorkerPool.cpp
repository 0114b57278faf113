#include "fs/WorkerPool.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

WorkerPool::WorkerPool(std::string name, int32_t threadCount, bool workerBlockPools)
    : name_(std::move(name)),
      threadCount_(ThreadCountFor(threadCount, sysconf(_SC_NPROCESSORS_ONLN))),
      workerBlockPools_(workerBlockPools) {}

int32_t WorkerPool::ThreadCountFor(int32_t requested, int64_t onlineProcessors) {
  const int64_t count = requested != 0 ? requested : onlineProcessors;
  return static_cast<int32_t>(std::clamp<int64_t>(count, 1, INT32_MAX));
}
