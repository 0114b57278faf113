#include "fs/strategy/NoDeletionsReadWriteStrategy.h"

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"

void NoDeletionsReadWriteStrategy::RemoveEntry(SyncFileEntry* entry, bool /*removedLocally*/) {
  // The read-write paths that publish a deletion (a missing stream, the
  // children of a folder replaced by a file) end here as well: unselecting
  // keeps the entries, and the peers keep their files.
  RemoveEntryKeepingFiles(entry, false, true);
}

void NoDeletionsReadWriteStrategy::OnRemoteEntryAdded(SyncFileEntry* existing,
                                                      SyncFileEntry* added) {
  if (existing != nullptr) {
    added->SetSelectedForDownload(existing->IsSelectedForDownload());
    return;
  }
  const PathVector full = added->GetFullPathVector();
  SyncFilesController& controller = GetController();
  SyncFileEntry* parent =
      full.Size() > 1 ? controller.FindEntry(full.Join(full.Size() - 1, controller.GetSeparator()))
                      : nullptr;
  if (parent != nullptr) {
    added->SetSelectedForDownload(parent->IsSelectedForDownload());
    added->SetAlwaysSelectedForDownload(parent->IsAlwaysSelectedForDownload(false));
    return;
  }
  added->SetSelectedForDownload(true);
  added->SetAlwaysSelectedForDownload(true);
}
