#include "fs/jobs/CancelDownloadingEntryMessage.h"

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"

void CancelDownloadingEntryMessage::Process(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (entry == nullptr || !entry->IsCreated(true) || entry->ExistsOnDisk(true) ||
      entry->GetType() != SyncFileEntry::kTypeFile || !entry->IsSelectedForDownload()) {
    return;
  }
  controller.UpdateEntryFlag(entry, false);
  entry->SetAlwaysSelectedForDownload(false);
  entry->StopTorrents("CancelDownloadingEntryMessage");
  controller.QueueFileEntryJob(entry);
  controller.SaveFilesNow();
}
