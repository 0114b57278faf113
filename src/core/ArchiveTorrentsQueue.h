#pragma once

class SyncFileEntry;

// Restores files of a folder from its archive instead of downloading them,
// when the archive still holds their content. The archive restore is not
// built: no file is taken. Owned by its transfer; core thread only.
class ArchiveTorrentsQueue {
 public:
  // Whether the queue takes the file, so that no peer downloads it.
  bool TryRestore(SyncFileEntry*) { return false; }
  // Starts the queued restores once a download ended; none are queued.
  void ProcessQueue() {}
};
