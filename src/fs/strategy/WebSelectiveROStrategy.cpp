/*
 * Lets an entry job through only when the entry and its parent, if any, are both selected.
 */
#include "fs/strategy/WebSelectiveROStrategy.h"

#include "fs/SyncFileEntry.h"

// A null parent does not block the entry: then its own flag decides alone.
bool WebSelectiveROStrategy::NeedsEntryJob(SyncFileEntry* entry, const PVInfo* /*remote*/) {
  const SyncFileEntry* parent = entry->GetParent();
  if (parent != nullptr && !parent->IsSelectedForDownload()) return false;
  return entry->IsSelectedForDownload();
}
