#pragma once

#include <memory>

#include "fs/FSEvent.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileEntry.h"

struct ScanHistoryRecord;

// A file, folder or stream a scan or a file-system event found on disk, as
// the strategies take it: the event of its path (whose entry is the tree's
// entry there, if any), the new detached entry built from the disk, and the
// scan it came from (null outside a scan). The record owns the detached
// entry. Core thread.
struct NewEntryRecord {
  FSEvent event;
  std::unique_ptr<SyncFileEntry> local;
  const ScanHistoryRecord* scan = nullptr;
  // How the path's event came about; the folder scan of a new folder takes
  // it on.
  ScanContext context;

  const SyncFileInfo& Info() const {
    static const SyncFileInfo kEmpty;
    return event.info != nullptr ? *event.info : kEmpty;
  }
};
