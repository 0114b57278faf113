#pragma once

#include "fs/strategy/WebSelectiveRWStrategy.h"

// A folder this agent may write with sync_deletions off: selective
// underneath, it never publishes a local deletion. A removed entry, a missing
// stream and the children of a folder replaced by a file are unselected and
// kept, and locked or always-selected-self files are fetched again. New
// remote entries are selected unless their parent is not.
class NoDeletionsReadWriteStrategy : public WebSelectiveRWStrategy {
 public:
  explicit NoDeletionsReadWriteStrategy(SyncFilesController& controller)
      : WebSelectiveRWStrategy(controller) {}

  // Whatever removedLocally says: a deletion here never reaches peers.
  void RemoveEntry(SyncFileEntry* entry, bool removedLocally) override;
  void OnRemoteEntryAdded(SyncFileEntry* existing, SyncFileEntry* added) override;
};
