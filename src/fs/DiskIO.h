#pragma once

#include <memory>

#include "fs/WorkCompleter.h"

class RunContext;

// The per-drive disk I/O pools. So far only their completion queues, through
// which the core thread completes finished disk jobs. Owned by the core
// manager through a shared pointer; the run context refers to it weakly.
class DiskIO : public WorkCompleter {
 public:
  DiskIO() = default;
  // With the core's run context, of which the pools keep their own copy.
  explicit DiskIO(std::shared_ptr<RunContext> runContext) : runContext_(std::move(runContext)) {}

 private:
  std::shared_ptr<RunContext> runContext_;
};
