#pragma once

#include <cstdint>
#include <string>

#include "fs/WorkCompleter.h"

// The core's pool of worker threads ("workers"). So far its shape (name,
// thread count, whether each worker claims a large-block pool) and its
// completion queues, through which the core thread completes finished worker
// jobs; its default queue is the core thread's from the core thread's start.
// Owned by the core manager through a shared pointer; the run context refers
// to it weakly.
class WorkerPool : public WorkCompleter {
 public:
  // threadCount 0: one thread per online processor.
  explicit WorkerPool(std::string name = "workers", int32_t threadCount = 0,
                      bool workerBlockPools = false);

  // The number of threads for a requested count: the count itself, or for 0
  // the number of online processors; at least one.
  static int32_t ThreadCountFor(int32_t requested, int64_t onlineProcessors);

  const std::string& GetName() const { return name_; }
  int32_t GetThreadCount() const { return threadCount_; }
  bool HasWorkerBlockPools() const { return workerBlockPools_; }

 private:
  const std::string name_;
  const int32_t threadCount_;
  const bool workerBlockPools_;
};
