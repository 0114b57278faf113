#pragma once

#include <cstdint>
#include <optional>

#include "util/posix/ResourceLimit.h"

// The process's core-dump limit as the enable_core_dump setting asks for it.
// The limits the process started with are read at the first use and kept,
// so that mode 2 can give them back after a change. Failures are logged and
// leave the process's limit as it was. Owned by the core manager; core thread
// (or start-up before it runs).
class CoreDumpLimit {
 public:
  // enable_core_dump's modes.
  static constexpr int32_t kNoDumps = 0;
  static constexpr int32_t kFullDumps = 1;    // the soft limit raised to the hard one
  static constexpr int32_t kStartLimits = 2;  // the limits the process started with

  // The reads and writes of the process's limit: 0 or an error number.
  struct SystemCalls {
    int (*get)(ResourceLimit* limit);
    int (*set)(const ResourceLimit& limit);
  };

  CoreDumpLimit() : CoreDumpLimit(SystemCalls{GetCoreDumpLimit, SetCoreDumpLimit}) {}
  explicit CoreDumpLimit(SystemCalls calls) : calls_(calls) {}

  // Applies mode; oldMode is the setting's previous value when it changed,
  // none when the setting is applied at start (mode 2 then leaves the limits
  // alone). Another mode is reported (non-fatal assertion) and logged.
  void Apply(int32_t mode, std::optional<int32_t> oldMode);

 private:
  SystemCalls calls_;
  std::optional<ResourceLimit> saved_;
};
