#include "fs/WalkedFolders.h"

#include "fs/SyncFileInfo.h"

bool WalkedFolders::Add(const SyncFileInfo& info) {
  const SyncFileId id = info.GetFileId();
  // A storage without file identities has no links to loop through.
  if (!id.IsValid()) return true;
  return ids_.insert(id).second;
}

bool WalkedFolders::Contains(const SyncFileInfo& info) const {
  const SyncFileId id = info.GetFileId();
  return id.IsValid() && ids_.count(id) != 0;
}
