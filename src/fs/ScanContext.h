#pragma once

#include <cstdint>
#include <memory>

#include "fs/jobs/BaseEntryJob.h"

struct SharedScanState;

// How a file-system event or a scan step came about, copied into every scan,
// check and indexing job it produces. A value of the core thread.
struct ScanContext {
  // The path was reported changed (a change notice or a caller's change
  // report) rather than posted for a plain re-check; checks of known entries
  // with it are counted against the indexing queue's overflow bound.
  bool pendingMark = false;
  bool skipScanMark = false;
  bool changed = false;
  bool recurse = true;
  bool countIgnored = false;
  // Notices were lost for the path (or everything under it).
  bool eventsLost = false;
  // Posted as an event (set by every poster of one; cleared in the copy
  // a rescan after lost notices takes).
  bool posted = false;
  uint32_t explicitPriority = 0;
  bool hasExplicitPriority = false;
  std::shared_ptr<SharedScanState> scanState;

  // The queue class a job of this context waits in: the explicit priority
  // plus one, else 3 for a pending-marked event and 2 otherwise.
  FCPriority GetPriority() const {
    return hasExplicitPriority ? explicitPriority + 1 : (pendingMark ? 3 : 2);
  }
  // The explicit priority, else 2 for a pending-marked event and 1 otherwise.
  FCPriority GetBasePriority() const {
    return hasExplicitPriority ? explicitPriority : (pendingMark ? 2 : 1);
  }
};
