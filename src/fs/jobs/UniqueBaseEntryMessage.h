#pragma once

#include "fs/jobs/BaseEntryMessage.h"

// A message that runs alone: it locks the folder root, so it starts only
// when no entry job of the folder holds a path, and none starts beside it.
class UniqueBaseEntryMessage : public BaseEntryMessage {
 public:
  explicit UniqueBaseEntryMessage(SyncFilesController& controller) : BaseEntryMessage(controller) {
    LockRoot();
  }
  UniqueBaseEntryMessage(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryMessage(controller, entry) {
    LockRoot();
  }

 private:
  void LockRoot() { SetTargetPath(PathVector(GetPath().GetSeparator())); }
};
