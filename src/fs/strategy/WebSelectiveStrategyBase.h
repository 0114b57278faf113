#pragma once

class SyncFileEntry;
class SyncFilesController;

// What the two selective strategies share: the selection, cancel and removal
// jobs they queue, and whether a newly arrived remote entry is selected.
// Not polymorphic; the private second base of WebSelectiveRWStrategy and
// WebSelectiveROStrategy.
class WebSelectiveStrategyBase {
 protected:
  explicit WebSelectiveStrategyBase(SyncFilesController& controller) : controller_(controller) {}

  // Queues the selection job (alwaysSelected: the entries it selects are
  // marked always selected); false (nothing queued) for a null entry.
  bool SelectForDownload(SyncFileEntry* entry, bool alwaysSelected);
  void StopDownloading(SyncFileEntry* entry);
  void QueueRemovePath(SyncFileEntry* entry, bool fromAll);
  // The selection of added, a remote entry inserted over existing (or null).
  void OnRemoteEntryAdded(SyncFileEntry* existing, SyncFileEntry* added);

 private:
  void SelectExisting(SyncFileEntry* existing, SyncFileEntry* added);
  void SelectNew(SyncFileEntry* added);
  // A stream whose parent is selected is selected too.
  void SelectStream(SyncFileEntry* added);

  SyncFilesController& controller_;
};
