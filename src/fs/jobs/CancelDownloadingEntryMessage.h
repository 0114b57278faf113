#pragma once

#include "fs/jobs/BaseEntryMessage.h"

// Stops the download of a file that selective sync no longer wants: the
// entry is deselected (also as always-selected), its torrents stop, and the
// apply job that clears its download is queued. A file already on disk, a
// folder, or an entry not created or not selected is left alone. Core thread.
class CancelDownloadingEntryMessage : public BaseEntryMessage {
 public:
  CancelDownloadingEntryMessage(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryMessage(controller, entry) {}

  const char* GetName() const override { return "CancelDownloadingEntryMessage"; }
  void Process(SyncFilesController& controller) override;
};
