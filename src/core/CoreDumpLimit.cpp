/*
 * Turns a mode into a soft limit worked out from the limits saved at the first successful read,
 * and writes it through the replaceable system calls.
 */
#include "core/CoreDumpLimit.h"

#include "logging/Log.h"

void CoreDumpLimit::Apply(int32_t mode, std::optional<int32_t> oldMode) {
  if (!saved_) {
    ResourceLimit current;
    if (const int error = calls_.get(&current); error != 0) {
      LogDebug(LogCategory::kCore, "'enable_core_dump' was not applied: failed to getrlimit (%d)",
               error);
      // saved_ stays empty, so the next call reads again.
      return;
    }
    saved_ = current;
  }
  // Built from the saved limits, so mode 1 after mode 0 still finds the starting hard limit.
  ResourceLimit wanted = *saved_;
  switch (mode) {
    case kNoDumps:
      wanted.soft = 0;
      break;
    case kFullDumps:
      wanted.soft = saved_->hard;
      break;
    case kStartLimits:
      if (!oldMode) return;
      break;
    default:
      ASSERT_FAILED();
      LogDebug(LogCategory::kCore, "wrong mode for 'enable_core_dump' - %d", mode);
      return;
  }
  if (const int error = calls_.set(wanted); error != 0) {
    LogDebug(LogCategory::kCore, "'enable_core_dump' was not applied: failed to setrlimit (%d)",
             error);
  }
}
