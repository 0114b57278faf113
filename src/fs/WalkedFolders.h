#pragma once

#include <set>

#include "fs/SyncFileId.h"

class SyncFileInfo;

// The folders of one walk over a storage's tree, by file identity (device and
// inode on a local disk): a symbolic link or a bind mount that leads into a
// folder of the set is not entered, so that a loop of links ends.
// Information without a valid identity (a storage that has none) is never in
// the set. A value of one walk; one thread at a time.
class WalkedFolders {
 public:
  // Adds the folder the information names; false when it was there already.
  bool Add(const SyncFileInfo& info);
  bool Contains(const SyncFileInfo& info) const;

 private:
  std::set<SyncFileId> ids_;
};
