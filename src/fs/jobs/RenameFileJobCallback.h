#pragma once

#include <cstdint>
#include <string>

class SyncFileEntry;

// The requester of a RenameFileJob (the entry controller), told on the core
// thread how the rename ended. The job does not own it.
class RenameFileJobCallback {
 public:
  virtual ~RenameFileJobCallback() = default;
  // Refused at dispatch or failed on disk; sourcePath as requested.
  virtual void OnRenameFailed(uint64_t userData, const std::string& sourcePath) = 0;
  // The file (or, when it was not on disk, only its entry) has its new name:
  // source is the entry left at the old path (deleted), renamed the entry at
  // the new one; either may be null.
  virtual void OnRenamed(uint64_t userData, SyncFileEntry* source, SyncFileEntry* renamed) = 0;
};
